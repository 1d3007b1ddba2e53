// arkemdcfg: the configurator of the profiles.
#include "arkemcfg.h"

int main(int argc, char** argv) {
    try {
        Context = new QmContext();
        gtk_init(&argc, &argv);
        if (configurator_start()) gtk_main();
        configurator_stop();
    } catch (...) {
    }
    return 0;
}
