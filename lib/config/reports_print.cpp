#include "qm_err.h"
#include "qm_file.h"
#include "qm_reports.h"

// Each report is collected first and appended to the result file in one call.
void print_selected_profile(QmProfile& profile) {
    QmLadder("print_selected_profile", [&] {
        QmInfo info;
        fill_selected_profile(profile, info);
        LogFileGlobal.PrintInfoInResultFile(info, false);
    });
}

void print_result_admit_list(std::vector<QmAdmit>& list, uint32_t kind) {
    QmLadder("print_result_admit_list", [&] {
        QmInfo info;
        fill_result_admit_list(list, kind, info);
        LogFileGlobal.PrintInfoInResultFile(info, false);
    });
}

void print_result_queue_list(std::vector<QmQueue>& list, uint32_t kind) {
    QmLadder("print_result_queue_list", [&] {
        QmInfo info;
        fill_result_queue_list(list, kind, info);
        LogFileGlobal.PrintInfoInResultFile(info, false);
    });
}

void print_result_allow_list(std::vector<QmAllow>& list, uint32_t kind) {
    QmLadder("print_result_allow_list", [&] {
        QmInfo info;
        fill_result_allow_list(list, kind, info);
        LogFileGlobal.PrintInfoInResultFile(info, false);
    });
}

void print_result_adrs_list(std::vector<QmListAdrs>& list, bool is_virtual) {
    QmLadder("print_result_adrs_list", [&] {
        QmInfo info;
        fill_result_adrs_list(list, is_virtual, info);
        LogFileGlobal.PrintInfoInResultFile(info, false);
    });
}
