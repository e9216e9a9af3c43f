/* A device: uploads 300 frames of three points, 100 a second, as camera
 * 000000000001 to the mediator at HOST PORT. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <quorlane.h>

int main(int argc, char** argv) {
    if (argc != 3) return fprintf(stderr, "usage: device HOST PORT\n"), 2;
    const KinectPoint points[3] = {{-100, 0, 1000, {255, 0, 0}},  /* left, 1 m ahead */
                                   {0, 100, 1000, {0, 255, 0}},   /* above it */
                                   {100, 0, 1000, {0, 0, 255}}};  /* right */
    const KinectPointFrameHead head = {3, {0}};  /* three head points */
    const KinectBodyRunHead body = {0, 0.0f};    /* and no body points */
    uint8_t frame[KINECT_POINT_FRAME_SIZE(3, 0)];
    memcpy(frame, &head, sizeof head);
    memcpy(frame + KINECT_HEAD_POINTS_OFFSET, points, sizeof points);
    memcpy(frame + KINECT_HEAD_POINTS_OFFSET + sizeof points, &body, sizeof body);

    int32_t result = kinect_init_device(argv[1], atoi(argv[2]), "000000000001", 1);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (uint32_t index = 0; result == KINECT_OK && index < 300; ++index) {
        result = kinect_send_frame_data(frame, sizeof frame, index, 1);
        nanosleep(&pause, NULL);
    }
    kinect_disconnect();
    return result == KINECT_OK ? 0 : 1;
}
