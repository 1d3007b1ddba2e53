// arkemdmon: the monitor of the profiles' services.
#include "arkemmon.h"

int main(int argc, char** argv) {
    try {
        Context = new QmContext();
        Context->version = 1;
        Context->release = 1;
        gtk_init(&argc, &argv);
        monitor_run();
    } catch (...) {
    }
    return 0;
}
