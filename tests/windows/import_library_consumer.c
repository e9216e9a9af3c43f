/*
 * A C program as a user writes one: it includes quorlane.h, links
 * quorlane.dll through the import library and loads the DLL from beside
 * itself. Exits 0 when a mediator listens through the DLL and every call
 * returns what the header promises.
 */
#include <stdio.h>
#include <string.h>

#include "quorlane.h"

static int failures = 0;
static int handledLines = 0;

static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static void countLine(void* context, const char* line) {
    if (line != NULL) ++*(int*)context;
}

int main(void) {
    KinectSocketHandle listenSocket = 0;
    uint8_t deviceNum = 0;
    char sn[KINECT_SN_LENGTH];

    expect(kinect_init_mediator(&listenSocket, 0) == KINECT_OK, "mediator listens on port 0");
    expect(listenSocket != 0 && listenSocket != KINECT_INVALID_SOCKET,
           "the listening socket is handed out");
    expect(kinect_disconnect() == KINECT_OK, "disconnect ends the mediator");

    expect(kinect_set_timeouts(300, 300) == KINECT_OK, "deadlines are set without an object");
    expect(kinect_init_mediator_at("127.0.0.1", &listenSocket, 0) == KINECT_OK,
           "mediator listens on 127.0.0.1");
    expect(kinect_set_timeouts(0, 0) == KINECT_OK, "deadlines are cleared with an object");
    expect(kinect_disconnect() == KINECT_OK, "disconnect ends the mediator on one address");

    /* No object any more: the checked and unchecked paths both say so. */
    expect(kinect_fetch_all_devices_allocated(&deviceNum, false) == KINECT_ERR_NO_OBJECT,
           "fetch without an object returns 12");
    memset(sn, 0, sizeof sn);
    expect(kinect_recv_bind_device(sn, KINECT_INVALID_SOCKET) == KINECT_ERR_NO_OBJECT,
           "receive without an object returns 12");
    expect(kinect_free_devices_data(NULL) == KINECT_OK, "freeing null returns 0");
    expect(kinect_disconnect() == KINECT_OK, "a second disconnect returns 0");

    /* The process-wide calls that need no object. */
    const char* version = kinect_version();
    expect(version != NULL && version[0] >= '0' && version[0] <= '9' && strchr(version, '.'),
           "the version is MAJOR.MINOR.PATCH text");
    expect(kinect_set_log_handler(countLine, &handledLines) == KINECT_OK, "a log handler is set");
    expect(kinect_unbind_device() == KINECT_ERR_NO_OBJECT, "unbind without an object returns 12");
    expect(handledLines == 1, "the handler gets the refusal's one line");
    expect(kinect_set_log_handler(NULL, NULL) == KINECT_OK, "a null handler restores output");
    expect(kinect_unbind_device() == KINECT_ERR_NO_OBJECT && handledLines == 1,
           "after null the handler gets nothing");

    if (failures != 0) return 1;
    printf("quorlane.dll: all calls through the import library returned as expected\n");
    return 0;
}
