// arkemdmon: the monitor of the profiles' services.
#include "arkemmon.h"

int main(int argc, char** argv) {
    try {
        Context = new QmContext();
        Context->version = 1;
        Context->release = 1;
        gtk_init(&argc, &argv);
        if (monitor_start()) gtk_main();
        monitor_stop();
    } catch (...) {
    }
    return 0;
}
