// The recording reader on arbitrary files: every input either reads or
// throws RecordingError, never anything else, in every mode, and a file that
// reads whole reads the same when a cut is allowed or damage is passed over.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "recording_reader.h"

using quorlane::fuzz::check;
using namespace quorlane::recording;

namespace {

// The frames read, or -1 when the reader threw; damaged: the file was cut
// short, ends damaged or had damage passed over.
long framesIn(const std::string& file, RecordingReader::OnCut onCut, bool* damaged) {
    std::istringstream in(file);
    try {
        RecordingReader reader(in, onCut);
        RecordedFrame frame;
        long frames = 0;
        while (reader.next(frame)) {
            check(frame.sn.size() == 12, "a frame's SN is not 12 bytes");
            ++frames;
        }
        *damaged = reader.cutShort() || !reader.endFault().empty() || !reader.firstFault().empty();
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
    bool salvaged = false;
    const long salvage = framesIn(file, RecordingReader::OnCut::Salvage, &salvaged);
    if (strict >= 0) {
        check(lenient == strict, "a whole file reads differently when a cut is allowed");
        check(!stoppedAtCut, "a whole file reads as cut short or damaged");
        check(salvage == strict, "a whole file reads differently when damage is passed over");
        check(!salvaged, "a whole file reads as damaged when damage is passed over");
    }
    std::istringstream in(file);
    try {
        (void)readSummary(in);
    } catch (const RecordingError&) {
    }
    return 0;
}
