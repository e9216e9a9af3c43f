#include "recovery.h"

#include <filesystem>
#include <fstream>
#include <optional>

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

// Why the recording at path is not whole, or nothing; frames counts the
// frames read before that.
std::string faultOf(const std::string& path, std::uint64_t& frames) {
    std::ifstream in = openRecording(path);
    try {
        RecordingReader reader(in);
        RecordedFrame frame;
        while (reader.next(frame)) ++frames;
        return {};
    } catch (const RecordingError& error) {
        return error.what();
    }
}

// The summary, when the file still has a whole one.
std::optional<Summary> wholeSummary(std::istream& in) {
    try {
        return readSummary(in);
    } catch (const RecordingError&) {
        return std::nullopt;
    }
}

// Writes every whole chunk's frames of the recording at path into out.
void writeSalvaged(const std::string& path, const std::string& out, Recovered& result) {
    std::ifstream in = openRecording(path);
    const std::optional<Summary> summary = wholeSummary(in);
    RecordingReader reader(in, RecordingReader::OnCut::Salvage);
    if (summary) reader.knowChannels(summary->channels);
    RecordedFrame frame;
    std::uint64_t refused = 0;
    bool more = reader.next(frame);  // the recording's metadata comes first
    RecordingWriter writer(out, startingMetadata(reader));
    for (; more; more = reader.next(frame)) {
        if (writer.write(frame) == Written::Frame)
            ++result.framesKept;
        else
            ++refused;
    }
    writer.finish();
    const bool counted = summary && summary->statistics.messageCount >= result.framesKept;
    result.framesSkipped = counted ? summary->statistics.messageCount - result.framesKept
                                   : reader.framesSkipped() + refused;
    result.cutShort = reader.cutShort();
}

}  // namespace

std::string recoveredPath(const std::string& path) {
    const std::string extension = ".mcap";
    const bool mcap =
        path.size() > extension.size() &&
        path.compare(path.size() - extension.size(), extension.size(), extension) == 0;
    return (mcap ? path.substr(0, path.size() - extension.size()) : path) + ".recovered.mcap";
}

Recovered recoverRecording(const std::string& path, const std::string& out) {
    Recovered result;
    result.fault = faultOf(path, result.framesKept);
    result.complete = result.fault.empty();
    if (result.complete) return result;
    result.framesKept = 0;
    std::error_code error;
    if (std::filesystem::exists(out, error))
        throw RecordingError("cannot write " + out +
                             ": a file is there already (quorlane-record --recover FILE "
                             "--out MENDED.mcap names another)");
    try {
        writeSalvaged(path, out, result);
    } catch (const RecordingError&) {
        std::filesystem::remove(out, error);
        throw;
    }
    return result;
}

}  // namespace quorlane::recording
