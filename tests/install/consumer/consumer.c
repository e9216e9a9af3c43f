/* A program built against an installed Quorlane: it links, loads the library
   and calls two functions. Exits 0 when both answer as documented. */
#include <stdio.h>

#include <quorlane.h>

int main(void) {
    int32_t unbind = kinect_unbind_device();
    int32_t disconnect = kinect_disconnect();
    printf("kinect_unbind_device=%d kinect_disconnect=%d\n", (int)unbind, (int)disconnect);
    return unbind == KINECT_ERR_NO_OBJECT && disconnect == KINECT_OK ? 0 : 1;
}
