// The recording reader on arbitrary files: every input either reads or
// throws RecordingError, never anything else, and a file that reads whole
// reads the same when a cut is allowed.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "recording_reader.h"

using quorlane::fuzz::check;
using namespace quorlane::recording;

namespace {

// The frames read, or -1 when the reader threw.
long framesIn(const std::string& file, RecordingReader::OnCut onCut, bool* cutShort) {
    std::istringstream in(file);
    try {
        RecordingReader reader(in, onCut);
        RecordedFrame frame;
        long frames = 0;
        while (reader.next(frame)) {
            check(frame.sn.size() == 12, "a frame's SN is not 12 bytes");
            ++frames;
        }
        *cutShort = reader.cutShort();
        return frames;
    } catch (const RecordingError&) {
        return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    bool cut = false;
    const long strict = framesIn(file, RecordingReader::OnCut::Fail, &cut);
    bool stoppedAtCut = false;
    const long lenient = framesIn(file, RecordingReader::OnCut::Stop, &stoppedAtCut);
    if (strict >= 0) {
        check(lenient == strict, "a whole file reads differently when a cut is allowed");
        check(!stoppedAtCut, "a whole file reads as cut short");
    }
    std::istringstream in(file);
    try {
        (void)readSummary(in);
    } catch (const RecordingError&) {
    }
    return 0;
}
