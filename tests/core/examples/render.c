/* A render client: lists the devices at the mediator HOST PORT, fetches until
 * one has a frame, prints each device's SN, frame index and point count. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <quorlane.h>

static void dropLine(void* context, const char* line) { (void)context, (void)line; }
static float vertices[KINECT_MAX_FRAME_POINTS * 6];  /* x, y, z, three colours */

int main(int argc, char** argv) {
    if (argc != 3) return fprintf(stderr, "usage: render HOST PORT\n"), 2;
    kinect_set_log_handler(dropLine, NULL);  /* no library lines in our output */
    printf("Quorlane %s\n", kinect_version());
    uint8_t online = 0, fetched = 0;
    char sns[255 * KINECT_SN_LENGTH];
    int32_t result = kinect_init_render(argv[1], atoi(argv[2]));
    if (result == KINECT_OK) result = kinect_list_available_devices(&online, sns);
    printf("%u devices online\n", (unsigned)online);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int tries = 0; result == KINECT_OK && fetched == 0 && tries < 500; ++tries) {
        result = kinect_fetch_all_devices_allocated(&fetched, false);
        if (fetched == 0) nanosleep(&pause, NULL);
    }
    for (int i = 0; result == KINECT_OK && i < fetched; ++i) {
        char sn[KINECT_SN_LENGTH + 1] = {0};  /* the 13th byte ends the text */
        uint8_t dataType = 0;
        uint32_t frameIndex = 0, head = 0, body = 0, triangles = 0;
        result = kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &head, vertices,
                                                   &body, &triangles, NULL, i);
        printf("SN %s frame %u points %u\n", sn, (unsigned)frameIndex, (unsigned)(head + body));
    }
    kinect_disconnect();
    return result == KINECT_OK && fetched > 0 ? 0 : 1;
}
