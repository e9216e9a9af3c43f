/*
 * Copies a recording into a new one frame by frame, carrying its own metadata over with the form
 * entry replaced. The first frame is read before the writer exists, because the writer takes that
 * metadata when it is constructed.
 */
#include "convert.h"

#include <filesystem>
#include <vector>

#include "program.h"
#include "recording_reader.h"
#include "recording_writer.h"

namespace quorlane::tools {

namespace {

using recording::Metadata;
using recording::RecordingError;

// The recording's first metadata, naming the new form.
Metadata convertedMetadata(const recording::RecordingReader& reader,
                           recording::RecordingForm form) {
    Metadata about{recording::kRecordingMetadata, {{"program", "quorlane-record --convert"}}};
    // The entry set above stands when the reader has met no metadata of this name.
    for (const Metadata& metadata : reader.metadata())
        if (metadata.name == recording::kRecordingMetadata) about = metadata;
    about.entries[recording::kFormKey] = recording::formName(form);
    return about;
}

}  // namespace

Converted convertRecording(const std::string& in, const std::string& out,
                           recording::RecordingForm form) {
    std::error_code ignored;
    // When out does not exist yet, the error goes into ignored, the result is false and the
    // conversion goes on.
    if (std::filesystem::equivalent(in, out, ignored))
        throw RecordingError("cannot write " + out + ": it is the recording being converted");
    std::ifstream file = recording::openRecording(in);
    recording::RecordingReader reader(file);
    recording::RecordedFrame frame;
    bool more = reader.next(frame);  // the recording's metadata comes first
    recording::RecordingWriter writer(out, convertedMetadata(reader, form));
    for (; more; more = reader.next(frame)) {
        // A refused camera is reported and the loop goes on with the next frame.
        if (writer.write(frame) == recording::Written::CameraRefused)
            report(recording::cameraRefusedText(frame.sn, writer.mostCameras()));
    }
    writer.finish();
    return {writer.framesOnDisk(), writer.bytesWritten()};
}

}  // namespace quorlane::tools
