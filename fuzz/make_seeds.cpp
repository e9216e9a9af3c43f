// Writes the fuzzers' seed corpus: small valid messages of every kind that a
// peer sends, one file each, into <dir>/<fuzzer>/seed-<name>.
//   quorlane_fuzz_seeds fuzz/corpus
#include <lz4.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The lowest byte goes first whatever the host's byte order: 0x21C001 becomes 01 C0 21 00.
void appendU32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Fills a field of exactly width bytes: shorter text is padded with zero bytes, longer text is
// cut, and no terminator is added. An empty text with width 12 gives twelve zero bytes.
void appendText(Bytes& bytes, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
}

// A part in braces lists its bytes, so {3} is one byte of value 3, while Bytes(12, '7') in
// parentheses is twelve equal bytes. Mixing up the two forms changes a seed's length without an
// error.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// headNum, 4 free bytes, head points, bodyNum, bodyParam 1.0f, body points;
// the points' fields follow a simple pattern.
Bytes pointFrame(std::uint32_t headNum, std::uint32_t bodyNum) {
    // Nine bytes a point: three 16-bit coordinates, then three colour bytes. Numbering starts at
    // first, so the body run carries on where the head run stopped and no body point repeats the
    // head's first ones.
    auto appendPoints = [](Bytes& bytes, std::uint32_t count, std::uint32_t first) {
        for (std::uint32_t i = first; i < first + count; ++i) {
            for (int field = 0; field < 3; ++field) {
                // i is unsigned, so the sum wraps and the cast keeps the low 16 bits, which is the
                // two's complement of a negative coordinate. Point 0 has -1500, -500 and 500;
                // -1500 is 0xFA24, sent as 24 FA.
                const auto millimetres = static_cast<std::uint16_t>(1000 * field + 7 * i - 1500);
                bytes.push_back(static_cast<std::uint8_t>(millimetres));
                bytes.push_back(static_cast<std::uint8_t>(millimetres >> 8));
            }
            for (int colour = 0; colour < 3; ++colour) {
                bytes.push_back(static_cast<std::uint8_t>(85 * colour + i));
            }
        }
    };
    // Each run has an eight-byte header, so pointFrame(3, 2) takes 8 + 27 + 8 + 18 = 61 bytes and
    // pointFrame(0, 0) takes 16.
    Bytes bytes;
    appendU32(bytes, headNum);
    appendU32(bytes, 0);
    appendPoints(bytes, headNum, 0);
    appendU32(bytes, bodyNum);
    appendU32(bytes, 0x3F800000);
    appendPoints(bytes, bodyNum, headNum);
    return bytes;
}

Bytes lz4(const Bytes& frame) {
    // LZ4_compressBound gives the largest size a block of this input can reach, so the compressor
    // cannot run out of room.
    Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(frame.size()))));
    int size = LZ4_compress_default(reinterpret_cast<const char*>(frame.data()),
                                    reinterpret_cast<char*>(block.data()),
                                    static_cast<int>(frame.size()), static_cast<int>(block.size()));
    // Callers write the block's size into their headers, so the unused rest of the buffer must go
    // first, or it would be counted and sent as payload.
    block.resize(static_cast<std::size_t>(size));
    return block;
}

// Always 14 bytes, as the SN field has a fixed width; an empty sn leaves it all zero.
Bytes hello(std::uint8_t clientType, std::uint8_t dataType, const std::string& sn) {
    Bytes bytes{clientType, dataType};
    appendText(bytes, sn, 12);
    return bytes;
}

// A frame upload: header (sync, method, size, index, filler) and payload.
Bytes upload(std::uint8_t compressMethod, const Bytes& payload, std::uint32_t frameIndex) {
    // The header takes 2 + 1 + 4 + 4 + 1 = 12 bytes. Its size field counts the payload as sent, so
    // for an LZ4 upload it is the compressed size.
    Bytes bytes{0x7F, 0x7F, compressMethod};
    appendU32(bytes, static_cast<std::uint32_t>(payload.size()));
    appendU32(bytes, frameIndex);
    bytes.push_back(0x7F);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// An upload header that announces size bytes, with only the header sent.
Bytes announce(std::uint8_t compressMethod, std::uint32_t size) {
    Bytes bytes{0x7F, 0x7F, compressMethod};
    appendU32(bytes, size);
    appendU32(bytes, 1);
    bytes.push_back(0x7F);
    return bytes;
}

// One device block of an all-devices reply: info block and payload.
Bytes deviceBlock(std::uint8_t dataType, const std::string& sn, std::uint32_t frameIndex,
                  const Bytes& payload) {
    Bytes bytes{dataType};
    appendText(bytes, sn, 12);
    appendU32(bytes, static_cast<std::uint32_t>(payload.size()));
    appendU32(bytes, frameIndex);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// One failed file sets mFailed for good but does not stop the later writes; main turns it into the
// exit code at the end.
class Corpus {
public:
    explicit Corpus(std::filesystem::path root) : mRoot(std::move(root)) {}

    void write(const std::string& fuzzer, const std::string& name, const Bytes& bytes) {
        const std::filesystem::path dir = mRoot / fuzzer;
        // A directory that already exists is accepted, and the files are truncated on opening, so
        // a second run replaces the seeds of the first.
        std::filesystem::create_directories(dir);
        std::ofstream file(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        if (!file) mFailed = true;
    }
    bool failed() const { return mFailed; }

private:
    std::filesystem::path mRoot;
    bool mFailed = false;
};

void writeMediatorUpload(Corpus& corpus) {
    const std::string fuzzer = "mediator_upload";
    const Bytes device = hello(1, 1, "000000000042");
    const Bytes frame = pointFrame(3, 2);
    // 376 bytes of frame and 64 zero bytes behind its body run; the zeros give LZ4 a long repeat
    // to fold up.
    const Bytes repeated = join({pointFrame(40, 0), Bytes(64, 0)});
    corpus.write(fuzzer, "raw-frame", join({device, upload(0, frame, 1)}));
    corpus.write(fuzzer, "lz4-frame", join({device, upload(1, lz4(repeated), 2)}));
    corpus.write(fuzzer, "lz4-then-raw-then-empty",
                 join({device, upload(1, lz4(frame), 3), upload(0, frame, 4), upload(1, {}, 5)}));
    corpus.write(fuzzer, "method-2-frame", join({device, upload(2, lz4(frame), 6)}));
    // Only the announced size is large: the seed itself is 26 bytes, a 14-byte hello and a 12-byte
    // header.
    corpus.write(fuzzer, "over-capacity-announced", join({device, announce(0, 0x21C001)}));
    // Only the second sync byte is wrong; the ten zero bytes fill the header up to its 12 bytes.
    corpus.write(fuzzer, "bad-sync", join({device, Bytes{0x7F, 0x7E}, Bytes(10, 0)}));
    corpus.write(fuzzer, "render-hello", hello(2, 0, ""));
    corpus.write(fuzzer, "letter-sn", join({hello(1, 0, "A1B2C3D4E5F6"), upload(0, frame, 7)}));
}

// No hello here: the fuzzer puts the render client's hello in front of these bytes itself.
void writeMediatorCommands(Corpus& corpus) {
    const std::string fuzzer = "mediator_commands";
    corpus.write(fuzzer, "fetch", {1});
    corpus.write(fuzzer, "query", {2});
    corpus.write(fuzzer, "bind",
                 join({{3}, Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '4', '2'}}));
    corpus.write(fuzzer, "unbind", {4});
    corpus.write(fuzzer, "unknown", {9});
    // The twelve '7' bytes belong to the bind command before them as its SN; with fewer, the
    // commands that follow would be taken as part of the SN.
    corpus.write(fuzzer, "session", join({{2}, {3}, Bytes(12, '7'), {1}, {4}, {1}, {2}}));
}

void writeRenderDeviceList(Corpus& corpus) {
    const std::string fuzzer = "render_device_list";
    corpus.write(fuzzer, "empty", {0});
    Bytes one{1};
    appendText(one, "000000000042", 12);
    corpus.write(fuzzer, "one", one);
    Bytes three{3};
    for (const char* sn : {"000000000001", "000000000002", "A1B2C3D4E5F6"})
        appendText(three, sn, 12);
    corpus.write(fuzzer, "three", three);
}

void writeRenderAllDevices(Corpus& corpus) {
    const std::string fuzzer = "render_all_devices";
    const Bytes frame = pointFrame(2, 1);
    // The count byte must match the blocks behind it. The second block is 21 zero bytes, a device
    // without a payload; the third has data type 0 and yet a payload, for which the render side
    // must give no vertices.
    const Bytes reply = join({{3},
                              deviceBlock(1, "000000000042", 10, frame),
                              deviceBlock(0, "", 0, {}),
                              deviceBlock(0, "000000000043", 11, pointFrame(1, 0))});
    // The announced size, 4, matches the bytes sent, so the reply can be read whole; it is the
    // payload that is malformed, claiming five head points and ending there.
    const Bytes malformed = join({{1}, deviceBlock(1, "000000000044", 12, Bytes{5, 0, 0, 0})});
    // The first byte picks the fetch: 0 into the caller's array, 1 into the store.
    for (std::uint8_t into : {0, 1}) {
        const std::string suffix = into == 0 ? "-array" : "-store";
        corpus.write(fuzzer, "no-devices" + suffix, {into, 0});
        corpus.write(fuzzer, "one-device" + suffix,
                     join({{into, 1}, deviceBlock(1, "000000000042", 9, pointFrame(0, 3))}));
        corpus.write(fuzzer, "three-devices" + suffix, join({{into}, reply}));
        corpus.write(fuzzer, "malformed-payload" + suffix, join({{into}, malformed}));
    }
}

// The grant block of a first reply: granted options, the tag, the mark.
Bytes grant(std::uint8_t granted) {
    // 1 + 12 + 4 + 4 = 21 bytes, laid out like a device's info block: the tag sits where the SN
    // would be and the mark where the size would be.
    Bytes bytes{granted};
    appendText(bytes, "quorlane-ext", 12);
    appendU32(bytes, 0xFFFFFFFFu);
    appendU32(bytes, 0);
    return bytes;
}

// A block whose payload is the LZ4 block of frame, flagged as such.
Bytes asSentBlock(const std::string& sn, std::uint32_t frameIndex, const Bytes& frame) {
    const Bytes block = lz4(frame);
    Bytes bytes{1};
    appendText(bytes, sn, 12);
    // The top bit is the flag and the other 31 hold the compressed size: a 40-byte block gives
    // 0x80000028.
    appendU32(bytes, static_cast<std::uint32_t>(block.size()) | 0x80000000u);
    appendU32(bytes, frameIndex);
    bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

void writeRenderExtension(Corpus& corpus) {
    const std::string fuzzer = "render_extension";
    // The grant block is counted like a device, so 3 stands for the grant and two devices. The
    // later reply has no grant and counts its one device alone.
    const Bytes first = join({{3},
                              grant(3),
                              asSentBlock("000000000042", 10, pointFrame(4, 2)),
                              deviceBlock(1, "000000000043", 11, pointFrame(1, 1))});
    const Bytes later = join({{1}, asSentBlock("000000000042", 12, pointFrame(2, 5))});
    // The zeros compress to a small block, so the size in its header looks harmless and only
    // inflating it passes the limit.
    const Bytes inflatesPast =
        join({{2}, grant(3), asSentBlock("000000000044", 1, Bytes(0x21C000 + 1, 0))});
    const Bytes plainMediator = join({{1}, deviceBlock(1, "000000000045", 3, pointFrame(2, 2))});
    // The first byte: the options asked for in its two low bits, bit 2 the store.
    for (std::uint8_t store : {0, 4}) {
        const std::string suffix = store == 0 ? "-array" : "-store";
        // store | 3 is an int, which braces refuse to narrow to a byte, hence the cast. With the
        // store it gives 7: both options and bit 2.
        corpus.write(fuzzer, "granted-both" + suffix,
                     join({{std::uint8_t(store | 3)}, first, later}));
        // Two replies: the first holds the grant and one device, the closing zero byte is a second
        // one with no devices.
        corpus.write(fuzzer, "new-frames-only" + suffix,
                     join({{std::uint8_t(store | 1)},
                           {2},
                           grant(1),
                           deviceBlock(1, "000000000043", 11, pointFrame(1, 1)),
                           Bytes{0}}));
        corpus.write(fuzzer, "inflates-past-capacity" + suffix,
                     join({{std::uint8_t(store | 2)}, inflatesPast, later}));
        // Both options are asked for, but neither reply carries a grant block.
        corpus.write(fuzzer, "plain-mediator" + suffix,
                     join({{std::uint8_t(store | 3)}, plainMediator, plainMediator}));
    }
}

void writePointFrame(Corpus& corpus) {
    const std::string fuzzer = "point_frame";
    corpus.write(fuzzer, "empty-runs", pointFrame(0, 0));
    corpus.write(fuzzer, "body-only", pointFrame(0, 3));
    corpus.write(fuzzer, "head-and-body", pointFrame(2, 1));
    // 16 + 26 * 9 = 250 bytes of frame, then five bytes that belong to neither run.
    corpus.write(fuzzer, "longer-runs-and-trailer", join({pointFrame(17, 9), Bytes(5, 0xFF)}));
}

}  // namespace

// Exit code 2 means wrong usage, 1 that a seed could not be written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    Corpus corpus(argv[1]);
    writeMediatorUpload(corpus);
    writeMediatorCommands(corpus);
    writeRenderDeviceList(corpus);
    writeRenderAllDevices(corpus);
    writeRenderExtension(corpus);
    writePointFrame(corpus);
    return corpus.failed() ? 1 : 0;
}
