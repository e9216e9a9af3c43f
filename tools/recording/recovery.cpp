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

// Writes the whole chunks of the recording at path into mended.
void writeMended(const std::string& path, const std::string& mended) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RecordingError("cannot read " + path);
    RecordingReader reader(in, RecordingReader::OnCut::Stop);
    RecordedFrame frame;
    bool more = reader.next(frame);  // the recording's metadata comes first
    RecordingWriter writer(mended, startingMetadata(reader));
    for (; more; more = reader.next(frame)) writer.write(frame);
    writer.finish();
}

}  // namespace

Recovered recoverRecording(const std::string& path) {
    Recovered result;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw RecordingError("cannot read " + path);
        RecordingReader reader(in, RecordingReader::OnCut::Stop);
        RecordedFrame frame;
        while (reader.next(frame)) ++result.frames;
        result.wasCutShort = reader.cutShort();
    }
    if (!result.wasCutShort) return result;
    const std::string mended = path + ".recovering";
    std::error_code error;
    try {
        writeMended(path, mended);
    } catch (const RecordingError&) {
        std::filesystem::remove(mended, error);
        throw;
    }
    // Closed by now: Windows replaces no file that is open.
    std::filesystem::rename(mended, path, error);
    if (error) {
        std::filesystem::remove(mended, error);
        throw RecordingError("cannot replace " + path +
                             " with its mended copy: " + error.message());
    }
    return result;
}

}  // namespace quorlane::recording
