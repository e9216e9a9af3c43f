// The diagnostic log: lines composed in mLogStream, written to the log
// handler or standard output.
//
// The texts of the lines are fixed, their class prefixes included: besides
// "KinectSocket::", lines start with "NelgraveKinectSocket::", "Brackwater::"
// or "BaseApp::", names of no class here. The programs on the other ends of
// the wire and the tools that read their logs match these exact texts, so a
// prefix is never tidied to the name of the function that logs it.
#include <ctime>
#include <iostream>

#include "kinect_socket.h"
#include "log_output.h"

namespace quorlane {

void KinectSocket::flushLog() {
    try {
        log_output::write(mLogStream.str());
    } catch (...) {
        // No memory for the copy: the text is dropped, as logging never
        // fails an operation.
    }
    mLogStream.str(std::string());
}

std::int32_t KinectSocket::logToFile(const char* fileNamePrefix) {
    mLogStream << "BaseApp::logToFile start\n";
    flushLog();
    const std::tm local = platform::localTimeNow();
    char stamp[32];
    const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    const std::string fileName =
        std::string(fileNamePrefix) + std::string(stamp, stampLength) + ".txt";
    // A second call finds the file open: output stays on the first file.
    if (!mLogFile.is_open()) {
        mLogFile.open(fileName, std::ios::out | std::ios::trunc);
        if (mLogFile.is_open()) {
            mSavedCoutBuffer = std::cout.rdbuf();
            std::cout.rdbuf(mLogFile.rdbuf());
        }
    }
    mLogStream << "BaseApp::logToFile done\n";
    flushLog();
    return KINECT_OK;
}

}  // namespace quorlane
