// The frame dump: every fetched frame as text, in one file of the current
// directory named from the devices' SN keys and frame indices, shortened when
// many devices make the name too long for the file system.
#include <fstream>
#include <sstream>
#include <vector>

#include "dump_file_name.h"
#include "fetched_frames.h"
#include "sn.h"
#include "wire.h"

namespace quorlane::protocol {

void FetchedFrames::dumpFrames(KinectSocket& connection, const KinectDecodedFrame* frames,
                               std::uint8_t deviceNum, Decoding decoding) {
    std::ostringstream name;
    std::ostringstream content;
    name << "tamsek_kinect_socket_frame_";
    content << static_cast<unsigned>(deviceNum) << "\n";
    for (unsigned i = 0; i < deviceNum; ++i) {
        const KinectDecodedFrame& frame = frames[i];
        name << snKey(frame.deviceSN) << "_" << frame.frameIndex;
        content << i << " " << snText(frame.deviceSN) << " " << frame.frameIndex << " "
                << static_cast<unsigned>(frame.dataType) << " " << frame.vertexNum << " "
                << frame.secondaryVertexNum << "\n";
        const std::uint64_t total = std::uint64_t{frame.vertexNum} + frame.secondaryVertexNum;
        // The store's frames are decoded for the dump alone.
        std::vector<float> decoded;
        if (decoding == Decoding::WhenCopiedOut && total != 0) {
            decoded.resize(wire::point_frame::kFloatsPerVertex * total);
            decodeKept(i, frame, decoded.data());
        }
        const float* vertex = decoding == Decoding::WhenCopiedOut ? decoded.data() : frame.vertices;
        for (std::uint64_t v = 0; v < total; ++v, vertex += wire::point_frame::kFloatsPerVertex) {
            content << vertex[0] << " " << vertex[1] << " " << vertex[2] << " " << vertex[3] << " "
                    << vertex[4] << " " << vertex[5] << "\n";
        }
    }
    const std::string fullName = name.str() + ".txt";
    const std::string fileName = dump_file_name::fitting(name.str(), ".txt");
    if (fileName != fullName) {
        connection.log() << "NelgraveKinectSocket::fetchAllDevices dump file name shortened to "
                         << fileName << "\n";
        connection.flushLog();
    }
    const std::string text = content.str();
    std::ofstream file(fileName, std::ios::out | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    connection.log() << "NelgraveKinectSocket::fetchAllDevices dump frame finished\n";
    connection.flushLog();
}

}  // namespace quorlane::protocol
