// The recording module: what the writer puts in a file, read back by our
// reader and checked record by record against the format, and the reader's
// answer to files that are cut short, damaged or not MCAP at all.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>

#include <csignal>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mcap_records.h"
#include "recording_reader.h"
#include "recording_writer.h"
#include "recovery.h"
#include "sent_frames.h"

namespace {

using namespace quorlane::recording;
using namespace quorlane::recording::test;

// Gives a twelve-character SN: snOf('1') is "000000000001", whose bytes in hex are the sn_hex that
// the summary test expects.
std::string snOf(char last) { return std::string(11, '0') + last; }

// Two cameras, frames of varying bytes and sizes, one chunk per three frames.
std::vector<Sent> sampleFrames() {
    std::vector<Sent> frames;
    // Even frames come from the camera ending in 1 with data type 1, odd ones from the camera
    // ending in 2 with type 3. The twelve frames have indexes 100 to 111, lie 33 ms apart and grow
    // from 1000 to 1407 bytes, so a swapped, lost or shortened frame shows in the comparison.
    for (std::uint32_t i = 0; i < 12; ++i) {
        Bytes data(1000 + 37 * i);
        for (std::size_t b = 0; b < data.size(); ++b)
            data[b] = static_cast<std::uint8_t>(b * 7 + i);
        frames.push_back({snOf(i % 2 ? '2' : '1'), static_cast<std::uint8_t>(i % 2 ? 3 : 1),
                          100 + i, 1'700'000'000'000'000'000ULL + i * 33'000'000ULL, data});
    }
    return frames;
}

// Writes the frames to path and returns the finished file's bytes, which tests can then cut or
// change in memory without touching the file.
std::string writeSample(const std::string& path, const std::vector<Sent>& frames) {
    RecordingWriter writer(path, {"quorlane.recording", {{"program", "test"}}});
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Sent& f = frames[i];
        writer.write({f.sn, f.dataType, f.index, f.logTime, f.data.data(), f.data.size()});
        // Flushes after frames 2, 5, 8 and 11, which gives four chunks. Since the cameras
        // alternate, a chunk of three frames holds messages of both.
        if (i % 3 == 2) writer.flushChunk();
    }
    // Must come before the file is read back: the writer is still alive at that point, so its
    // destructor cannot be what completes the file.
    writer.finish();
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads eight bytes from offset at, lowest byte first: 14 00 00 00 00 00 00 00 gives 20. The
// caller must make sure that at + 8 does not pass the end.
std::uint64_t little64(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

void setLittle64(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class RecordingFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = tempPath("sample.mcap");
        frames = sampleFrames();
        bytes = writeSample(path, frames);
    }
    void TearDown() override {
        std::filesystem::remove(path);
        std::filesystem::remove(mended);
    }
    std::vector<ChunkIndex> chunks() const {
        std::istringstream in(bytes);
        return readSummary(in).chunkIndexes;
    }
    // The sample's frames of these chunks: chunk i holds frames 3i to 3i+2.
    std::vector<Sent> framesOfChunks(const std::vector<std::size_t>& chunkNumbers) const {
        std::vector<Sent> result;
        for (const std::size_t chunk : chunkNumbers)
            result.insert(result.end(), frames.begin() + 3 * chunk, frames.begin() + 3 * chunk + 3);
        return result;
    }
    std::string path;
    std::string mended = tempPath("sample.recovered.mcap");
    std::vector<Sent> frames;
    std::string bytes;
};

TEST_F(RecordingFile, FramesComeBackAsWritten) {
    std::istringstream in(bytes);
    RecordingReader reader(in);
    expectSame(readAll(reader), frames);
    ASSERT_EQ(reader.cameras().size(), 2u);
    // Channel 2 belongs to the second camera met, the one that sends the odd frames with data type
    // 3.
    EXPECT_EQ(reader.cameras().at(2).dataType, 3);
    ASSERT_EQ(reader.metadata().size(), 2u);
    EXPECT_EQ(reader.metadata()[0].entries.at("program"), "test");
    // The test hands the writer one metadata record, so this second one is the writer's own
    // addition.
    EXPECT_EQ(reader.metadata()[1].name, "quorlane.cameras");
}

TEST_F(RecordingFile, StartsAndEndsWithMagicAndHeader) {
    const std::string magic(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
    EXPECT_EQ(bytes.substr(0, 8), magic);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), magic);
    EXPECT_EQ(bytes[8], static_cast<char>(kHeader));
    // Footer: opcode, length 20, then the two offsets and the CRC.
    const std::size_t footer = bytes.size() - 8 - 29;
    EXPECT_EQ(bytes[footer], static_cast<char>(kFooter));
    EXPECT_EQ(little64(bytes, footer + 1), 20u);
    // DataEnd sits right before the summary.
    const std::uint64_t summaryStart = little64(bytes, footer + 9);
    // A DataEnd record is 13 bytes long: opcode, eight bytes of length and a four-byte CRC.
    EXPECT_EQ(bytes[summaryStart - 13], static_cast<char>(kDataEnd));
}

TEST_F(RecordingFile, SummaryCountsAndIndexesPointAtTheirRecords) {
    std::istringstream in(bytes);
    const Summary summary = readSummary(in);
    EXPECT_EQ(summary.statistics.messageCount, frames.size());
    EXPECT_EQ(summary.statistics.channelCount, 2u);
    EXPECT_EQ(summary.statistics.schemaCount, 1u);
    EXPECT_EQ(summary.statistics.metadataCount, 2u);
    EXPECT_EQ(summary.statistics.messageStartTime, frames.front().logTime);
    EXPECT_EQ(summary.statistics.messageEndTime, frames.back().logTime);
    // Twelve alternating frames make six for each of the two channels.
    const std::vector<std::pair<std::uint16_t, std::uint64_t>> perChannel{{1, 6}, {2, 6}};
    EXPECT_EQ(summary.statistics.channelMessageCounts, perChannel);
    ASSERT_EQ(summary.chunkIndexes.size(), 4u);
    EXPECT_EQ(summary.statistics.chunkCount, 4u);
    for (const ChunkIndex& index : summary.chunkIndexes) {
        EXPECT_EQ(bytes[index.chunkStartOffset], static_cast<char>(kChunk));
        // The length stored in a record counts its content alone, while the index gives the size
        // of the whole record, so opcode and length field are added before comparing.
        EXPECT_EQ(little64(bytes, index.chunkStartOffset + 1) + kRecordPrefix, index.chunkLength);
        EXPECT_EQ(index.compression, "lz4");
        // One message index per channel present in the chunk: frames 0, 1, 2 belong to channels 1,
        // 2, 1, and frames 3, 4, 5 to 2, 1, 2.
        ASSERT_EQ(index.messageIndexOffsets.size(), 2u);
        for (const auto& [channel, offset] : index.messageIndexOffsets)
            EXPECT_EQ(bytes[offset], static_cast<char>(kMessageIndex)) << channel;
    }
    ASSERT_EQ(summary.channels.size(), 2u);
    EXPECT_EQ(summary.channels[0].metadata.at("sn_hex"), "303030303030303030303031");
    EXPECT_EQ(summary.channels[0].messageEncoding, "quorlane.point_frame");
}

// Files that break the format, each made from the sample by one change.
TEST_F(RecordingFile, DamagedFilesGiveClearErrors) {
    std::istringstream probe(bytes);
    // Takes the second of the four chunks, so the damage comes after a chunk that reads well and
    // the reader has to notice it on the way.
    const std::uint64_t chunkAt = readSummary(probe).chunkIndexes[1].chunkStartOffset;
    // Chunk content: start, end, uncompressed size (8 each), then the CRC.
    const std::size_t crcAt = chunkAt + kRecordPrefix + 24;
    struct Case {
        const char* name;
        std::string file;
        const char* error;
    };
    std::string badCrc = bytes;
    // Flipping a bit is certain to change the byte, whereas storing a fixed value could happen to
    // match what is there.
    badCrc[crcAt] = static_cast<char>(badCrc[crcAt] ^ 1);
    std::string badData = bytes;
    // Offset 200 lies beyond the chunk's own fields, among the compressed records. Damage there
    // may break the decompression or surface as a wrong CRC, so the case below asks for no more
    // than the word "chunk".
    badData[chunkAt + 200] = static_cast<char>(badData[chunkAt + 200] ^ 0x55);
    std::string pastEnd = bytes;
    // The opcode is at offset 0 and the little-endian length at 1 to 8, so this sets its highest
    // byte. The length becomes about 9.1e18, far past the file yet still positive as a signed
    // 64-bit number.
    pastEnd[chunkAt + 8] = 0x7f;  // the length's top byte
    std::string dataCrc = bytes;
    const std::size_t footer = bytes.size() - 8 - 29;
    const std::size_t dataEnd = little64(bytes, footer + 9) - 13;
    // The CRC is the first field of DataEnd's content. The chunks before it stay intact, so the
    // error has to come from the check over the whole data section.
    dataCrc[dataEnd + kRecordPrefix] = static_cast<char>(dataCrc[dataEnd + kRecordPrefix] ^ 1);
    // The first cut ends inside the chunk's content. The second, at chunkAt + 4, leaves the opcode
    // and three of the eight length bytes.
    const Case cases[] = {
        {"truncated", bytes.substr(0, chunkAt + 100), "cut short"},
        {"truncated inside a length", bytes.substr(0, chunkAt + 4), "cut short"},
        {"chunk CRC", badCrc, "CRC does not match"},
        {"chunk data", badData, "chunk"},
        {"length past the end", pastEnd, "runs past the end of the file"},
        {"data section CRC", dataCrc, "data section's CRC"},
        {"not MCAP", "PK\x03\x04 a zip file, not a recording", "not an MCAP file"},
        {"empty", "", "not an MCAP file"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.file);
        // Construction and reading share the try block, so a case passes whichever of them reports
        // the error. An exception of another type is not caught here and fails the test.
        try {
            RecordingReader reader(in);
            readAll(reader);
            ADD_FAILURE() << c.name << ": read without an error";
        } catch (const RecordingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

// A writer killed in its third chunk: the reader stops after the two whole
// ones when asked to, and recovery makes a complete file of them beside it.
TEST_F(RecordingFile, CutFileReadsToItsLastWholeChunkAndRecovers) {
    const std::string cut = bytes.substr(0, chunks()[2].chunkStartOffset + 50);
    std::istringstream in(cut);
    RecordingReader reader(in, RecordingReader::OnCut::Stop);
    const std::vector<Sent> whole = framesOfChunks({0, 1});
    expectSame(readAll(reader), whole);
    EXPECT_TRUE(reader.cutShort());

    writeFile(path, cut);
    const Recovered recovered = recoverRecording(path, mended);
    EXPECT_FALSE(recovered.complete);
    EXPECT_TRUE(recovered.cutShort);
    EXPECT_NE(recovered.fault.find("cut short"), std::string::npos) << recovered.fault;
    EXPECT_EQ(recovered.framesKept, 6u);
    EXPECT_EQ(fileBytes(path), cut);
    std::ifstream mendedFile(mended, std::ios::binary);
    RecordingReader again(mendedFile);
    expectSame(readAll(again), whole);
    EXPECT_EQ(again.metadata()[0].entries.at("program"), "test");
    mendedFile.clear();
    EXPECT_EQ(readSummary(mendedFile).statistics.messageCount, 6u);

    const std::string notWritten = tempPath("not-written.mcap");
    const Recovered whole2 = recoverRecording(mended, notWritten);
    EXPECT_TRUE(whole2.complete);
    EXPECT_EQ(whole2.framesKept, 6u);
    EXPECT_FALSE(std::filesystem::exists(notWritten));
}

// Damage in one chunk loses that chunk only: recovery finds every whole
// chunk after it, counts the frames it skipped, and leaves the original as
// it was. Without the summary the skipped frames are counted by the damaged
// chunk's message indexes.
TEST_F(RecordingFile, RecoveryKeepsEveryWholeChunkAroundADamagedOne) {
    const std::vector<ChunkIndex> at = chunks();
    const auto lengthPlus = [&](std::size_t chunk, std::int64_t change) {
        std::string file = bytes;
        const std::uint64_t length = little64(file, at[chunk].chunkStartOffset + 1);
        setLittle64(file, at[chunk].chunkStartOffset + 1,
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(length) + change));
        return file;
    };
    std::string pastEnd = bytes;
    pastEnd[at[0].chunkStartOffset + 8] = 0x7f;  // the first chunk's length, top byte
    std::string badData = bytes;
    badData[at[2].chunkStartOffset + 200] ^= 0x55;
    std::string damagedAndCut = bytes.substr(0, at[3].chunkStartOffset + 40);
    damagedAndCut[at[1].chunkStartOffset + 300] ^= 0x55;
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::size_t> kept;  // the chunks whose frames come back
        std::uint64_t skipped;
        bool cutShort;
    };
    const Case cases[] = {
        {"a chunk's length one more", lengthPlus(1, 1), {0, 1, 2, 3}, 0, false},
        {"a chunk's length one less", lengthPlus(1, -1), {0, 2, 3}, 3, false},
        {"the first chunk's length past the end", pastEnd, {1, 2, 3}, 3, false},
        {"a chunk's data", badData, {0, 1, 3}, 3, false},
        {"a chunk's data, then cut short", damagedAndCut, {0, 2}, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.file);
        std::filesystem::remove(mended);
        const Recovered recovered = recoverRecording(path, mended);
        EXPECT_FALSE(recovered.complete);
        EXPECT_FALSE(recovered.fault.empty());
        EXPECT_EQ(recovered.framesKept, 3 * c.kept.size());
        EXPECT_EQ(recovered.framesSkipped, c.skipped);
        EXPECT_EQ(recovered.cutShort, c.cutShort);
        EXPECT_EQ(fileBytes(path), c.file) << "the original was changed";
        std::ifstream in(mended, std::ios::binary);
        RecordingReader reader(in);
        expectSame(readAll(reader), framesOfChunks(c.kept));
    }
}

// A camera first seen after a lost chunk has its channel in its own chunk,
// naming the schema that was in the lost one: its frames are kept, and
// those of the camera whose channel was lost with it too, by the summary.
TEST(RecordingRecovery, CamerasOfChunksAfterALostFirstChunkAreKept) {
    const std::string path = tempPath("late-camera.mcap");
    const std::string mended = tempPath("late-camera.recovered.mcap");
    const Bytes data(2000, 7);
    const std::vector<Sent> sent{
        {snOf('1'), 1, 0, 10, data}, {snOf('2'), 1, 0, 20, data}, {snOf('1'), 1, 1, 30, data}};
    {
        RecordingWriter writer(path, {"quorlane.recording", {}});
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const Sent& f = sent[i];
            writer.write({f.sn, f.dataType, f.index, f.logTime, f.data.data(), f.data.size()});
            if (i == 0) writer.flushChunk();  // the first camera alone in the first chunk
        }
        writer.finish();
    }
    std::string file = fileBytes(path);
    std::istringstream probe(file);
    file[readSummary(probe).chunkIndexes[0].chunkStartOffset + 60] ^= 0x55;
    writeFile(path, file);
    const Recovered recovered = recoverRecording(path, mended);
    EXPECT_EQ(recovered.framesKept, 2u);
    EXPECT_EQ(recovered.framesSkipped, 1u);
    std::ifstream in(mended, std::ios::binary);
    RecordingReader reader(in);
    expectSame(readAll(reader), {sent[1], sent[2]});
    in.close();
    std::filesystem::remove(path);
    std::filesystem::remove(mended);
}

// A mended file is not written over a file that is there.
TEST_F(RecordingFile, RecoveryWritesNoFileOverAnother) {
    const std::string cut = bytes.substr(0, chunks()[2].chunkStartOffset + 50);
    writeFile(path, cut);
    writeFile(mended, "someone's file");
    try {
        (void)recoverRecording(path, mended);
        ADD_FAILURE() << "recovered over " << mended;
    } catch (const RecordingError& error) {
        EXPECT_NE(std::string(error.what()).find("a file is there already"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(fileBytes(mended), "someone's file");
    EXPECT_EQ(fileBytes(path), cut);
}

// A file whose frames are whole but whose end is not: without its footer,
// or with a byte of its summary or footer changed. A strict reader refuses
// it at once; one that stops at a cut reads every frame and names the
// fault; recovery makes it whole.
TEST_F(RecordingFile, DamagedEndsAreFaultsThatRecoveryMends) {
    const std::size_t footer = bytes.size() - 8 - 29;
    const std::uint64_t summaryStart = little64(bytes, footer + 9);
    const auto flipped = [&](std::size_t at) {
        std::string file = bytes;
        file[at] ^= 0x10;
        return file;
    };
    struct Case {
        const char* name;
        std::string file;
        const char* fault;
    };
    const Case cases[] = {
        {"no summary or footer", bytes.substr(0, summaryStart), "does not end with an MCAP footer"},
        {"no footer", bytes.substr(0, footer), "does not end with an MCAP footer"},
        {"a summary byte", flipped(summaryStart + 40), "summary section's CRC"},
        {"the footer's summary start", flipped(footer + 9), "summary"},
        {"the footer's summary offsets", flipped(footer + 17), "summary section's CRC"},
        {"the footer's CRC", flipped(footer + 25), "summary section's CRC"},
        {"the closing magic", flipped(bytes.size() - 3), "does not end with an MCAP footer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream strict(c.file);
        try {
            RecordingReader reader(strict);
            ADD_FAILURE() << "opened without an error";
        } catch (const RecordingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.fault), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("--recover"), std::string::npos)
                << error.what();
        }
        std::istringstream lenient(c.file);
        RecordingReader reader(lenient, RecordingReader::OnCut::Stop);
        expectSame(readAll(reader), frames);
        EXPECT_FALSE(reader.cutShort());
        EXPECT_NE(reader.endFault().find(c.fault), std::string::npos) << reader.endFault();

        writeFile(path, c.file);
        std::filesystem::remove(mended);
        const Recovered recovered = recoverRecording(path, mended);
        EXPECT_FALSE(recovered.complete);
        EXPECT_EQ(recovered.framesKept, frames.size());
        EXPECT_EQ(recovered.framesSkipped, 0u);
        std::ifstream in(mended, std::ios::binary);
        RecordingReader again(in);
        expectSame(readAll(again), frames);
        in.clear();
        EXPECT_EQ(readSummary(in).statistics.messageCount, frames.size());
    }
}

// A claim past what a recording holds is refused by what it claims, before
// anything is allocated for it: a chunk stating more records than a chunk
// holds, and a record longer than any (in a file long enough to hold it).
TEST_F(RecordingFile, ClaimsPastWhatARecordingHoldsAreRefused) {
    const std::uint64_t chunkAt = chunks()[1].chunkStartOffset;
    std::string bigChunk = bytes;
    setLittle64(bigChunk, chunkAt + kRecordPrefix + 16, kMostRecordBytes + 1);
    std::string longRecord = bytes;
    setLittle64(longRecord, chunkAt + 1, kMostRecordBytes + 1);
    longRecord.append(kMostRecordBytes + 1, '\0');
    struct Case {
        const char* name;
        std::string file;
        const char* error;
    };
    const Case cases[] = {
        {"a chunk's records", bigChunk,
         "a chunk states 33554433 bytes, more than a recording holds"},
        {"a record", longRecord, "a Chunk record of 33554433 bytes, more than a recording holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.file);
        try {
            RecordingReader reader(in, RecordingReader::OnCut::Stop);
            readAll(reader);
            ADD_FAILURE() << "read without an error";
        } catch (const RecordingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

std::string numberedSn(std::size_t n) {
    const std::string digits = std::to_string(n);
    return std::string(12 - digits.size(), '0') + digits;
}

// Channel ids are 16 bits: the writer gives the first 65,535 cameras one
// each, 1 to 65,535, and refuses the cameras after them (each reported once)
// rather than giving an id twice; known cameras go on recording, and the
// file reads whole, its summary too.
TEST(RecordingWriter, CamerasPastTheChannelIdsAreRefused) {
    const std::string path = tempPath("cameras.mcap");
    const std::uint8_t data[4] = {1, 2, 3, 4};
    const auto frameOf = [&](std::size_t camera, std::uint32_t index) {
        return RecordedFrame{numberedSn(camera), 1, index, 1000 + index, data, sizeof data};
    };
    {
        RecordingWriter writer(path, {"quorlane.recording", {}});
        for (std::size_t camera = 0; camera < kMostCameras; ++camera)
            ASSERT_EQ(writer.write(frameOf(camera, 0)), Written::Frame) << camera;
        EXPECT_EQ(writer.write(frameOf(kMostCameras, 0)), Written::CameraRefused);
        EXPECT_EQ(writer.write(frameOf(kMostCameras, 1)), Written::CameraRefusedBefore);
        EXPECT_EQ(writer.write(frameOf(kMostCameras + 1, 0)), Written::CameraRefused);
        EXPECT_EQ(writer.write(frameOf(7, 1)), Written::Frame);
        writer.finish();
    }
    std::ifstream in(path, std::ios::binary);
    RecordingReader reader(in);
    EXPECT_EQ(readAll(reader).size(), kMostCameras + 1);
    const auto& cameras = reader.cameras();
    ASSERT_EQ(cameras.size(), kMostCameras);
    EXPECT_EQ(cameras.begin()->first, 1u);
    for (const auto& [id, camera] : cameras) ASSERT_EQ(camera.sn, numberedSn(id - 1u)) << id;
    in.clear();
    const Summary summary = readSummary(in);
    EXPECT_EQ(summary.channels.size(), kMostCameras);
    EXPECT_EQ(summary.statistics.channelCount, kMostCameras);
    EXPECT_EQ(summary.statistics.messageCount, kMostCameras + 1);
    in.close();
    std::filesystem::remove(path);
}

TEST(RecordingWriter, UnwritablePathFailsAtOnceWithThePath) {
    const std::string path = tempPath("no-such-dir/x.mcap");
    try {
        RecordingWriter writer(path, {"quorlane.recording", {}});
        ADD_FAILURE() << "opened " << path;
    } catch (const RecordingError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot write " + path), std::string::npos)
            << error.what();
    }
}

#ifdef __linux__
// A file size limit stands for a disk that fills up mid-recording: the write
// that does not fit fails with the reason, the file is cut back to its last
// whole chunk, and those chunks read. The writer counts on disk only the
// frames of chunks written, never those of the open chunk or the failed one.
TEST(RecordingWriter, DiskFilledMidwayLeavesTheWholeChunksReadable) {
    const std::string path = tempPath("full.mcap");
    (void)std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const rlimit limit{64 * 1024, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::vector<Sent> written;
    Bytes noise(9000);  // LZ4 keeps its size: a few chunks fill the limit
    for (std::size_t b = 0; b < noise.size(); ++b)
        noise[b] = static_cast<std::uint8_t>(b * 2654435761u >> 13);
    std::size_t chunksWritten = 0;
    RecordingWriter writer(path, {"quorlane.recording", {}});
    try {
        for (std::uint32_t i = 0; i < 1000; ++i) {
            writer.write({snOf('1'), 1, i, 1000 + i, noise.data(), noise.size()});
            written.push_back({snOf('1'), 1, i, 1000 + i, noise});
            EXPECT_EQ(writer.framesOnDisk(), chunksWritten) << "a frame of the open chunk";
            writer.flushChunk();
            ++chunksWritten;
        }
        ADD_FAILURE() << "the file grew past its limit";
    } catch (const RecordingError& error) {
        EXPECT_NE(std::string(error.what()).find("File too large"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find(std::to_string(chunksWritten) + " whole chunks"),
                  std::string::npos)
            << error.what();
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(writer.framesOnDisk(), chunksWritten);
    std::ifstream in(path, std::ios::binary);
    RecordingReader reader(in, RecordingReader::OnCut::Stop);
    written.resize(chunksWritten);
    expectSame(readAll(reader), written);
    EXPECT_TRUE(reader.cutShort());
    std::filesystem::remove(path);
}

// /dev/full takes no byte: the first write fails as a full disk does.
TEST(RecordingWriter, FullDiskFailsWithTheReason) {
    try {
        // Opening /dev/full succeeds and writing to it fails, so for this to throw the constructor
        // must push its first bytes to the device and not leave them in a buffer.
        RecordingWriter writer("/dev/full", {"quorlane.recording", {}});
        ADD_FAILURE() << "wrote to /dev/full";
    } catch (const RecordingError& error) {
        EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos)
            << error.what();
    }
}
#endif

}  // namespace
