#include "recovery.h"

#include <filesystem>
#include <fstream>

#include "recording_reader.h"
#include "recording_writer.h"

namespace quorlane::recording {

namespace {

// The mended file's first metadata record: the one the recording started
// with, else one saying what mended it.
Metadata startingMetadata(const RecordingReader& reader) {
    for (const Metadata& metadata : reader.metadata())
        if (metadata.name == kRecordingMetadata) return metadata;
    return {kRecordingMetadata, {{"program", "quorlane-record --recover"}}};
}

}  // namespace

Recovered recoverRecording(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RecordingError("cannot read " + path);
    // A first pass finds whether there is anything to mend, and the
    // recording's own metadata, which comes first.
    Recovered result;
    {
        RecordingReader reader(in, RecordingReader::OnCut::Stop);
        RecordedFrame frame;
        while (reader.next(frame)) ++result.frames;
        result.wasCutShort = reader.cutShort();
        if (!result.wasCutShort) return result;
    }
    in.clear();
    in.seekg(0);
    RecordingReader reader(in, RecordingReader::OnCut::Stop);
    const std::string mended = path + ".recovering";
    std::error_code error;
    try {
        RecordedFrame frame;
        bool more = reader.next(frame);
        RecordingWriter writer(mended, startingMetadata(reader));
        for (; more; more = reader.next(frame)) writer.write(frame);
        writer.finish();
    } catch (const RecordingError&) {
        std::filesystem::remove(mended, error);
        throw;
    }
    std::filesystem::rename(mended, path, error);
    if (error) {
        std::filesystem::remove(mended, error);
        throw RecordingError("cannot replace " + path + " with its mended copy");
    }
    return result;
}

}  // namespace quorlane::recording
