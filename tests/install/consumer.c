/* Builds against the installed C header and library. */
#include <stdio.h>

#include <strix/bno055_c.h>

int main(void) {
    bno055_quaternion q = {1.0f, 0.0f, 0.0f, 0.0f};
    bno055_vector3 e = bno055_to_euler_degrees(&q);
    printf("roll %.1f\n", (double)e.x);
    bno055_handle* h = bno055_create_i2c(0x28, "/nonexistent/i2c-1");
    if (!h) return 1;
    bno055_destroy(h);
    return 0;
}
