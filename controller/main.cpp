// arkemd_d: the controller daemon of one service profile.
#include "qm_libxml.h"
#include "selvar_gw_d.h"

int main(int argc, char** argv) {
    int code = selvar_d_main(argc, argv);
    cleanup_libxml();
    return code;
}
