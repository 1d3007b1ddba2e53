/*
 * Writes the selected profile and the admit, queue, allow and address lists to the result file.
 * Each public function passes print_report its own name and a lambda that binds its arguments.
 * print_report runs that lambda inside QmLadder on a fresh QmInfo, then hands the result to
 * LogFileGlobal.
 */
#include "qm_err.h"
#include "qm_file.h"
#include "qm_reports.h"

namespace {

// Each report is collected first and appended to the result file in one call.
template <class Fill>
void print_report(const char* func, Fill fill) {
    QmLadder(func, [&] {
        QmInfo info;
        fill(info);
        // Reached only once fill has returned, so a fill that throws writes nothing here.
        LogFileGlobal.PrintInfoInResultFile(info, false);
    });
}

}  // namespace

void print_selected_profile(QmProfile& profile) {
    print_report("print_selected_profile", [&](QmInfo& info) { fill_selected_profile(profile, info); });
}

void print_result_admit_list(std::vector<QmAdmit>& list, uint32_t kind) {
    print_report("print_result_admit_list", [&](QmInfo& info) { fill_result_admit_list(list, kind, info); });
}

void print_result_queue_list(std::vector<QmQueue>& list, uint32_t kind) {
    print_report("print_result_queue_list", [&](QmInfo& info) { fill_result_queue_list(list, kind, info); });
}

void print_result_allow_list(std::vector<QmAllow>& list, uint32_t kind) {
    print_report("print_result_allow_list", [&](QmInfo& info) { fill_result_allow_list(list, kind, info); });
}

void print_result_adrs_list(std::vector<QmListAdrs>& list, bool is_virtual) {
    print_report("print_result_adrs_list", [&](QmInfo& info) { fill_result_adrs_list(list, is_virtual, info); });
}
