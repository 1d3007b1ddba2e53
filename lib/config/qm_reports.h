#pragma once
// Printed reports of a profile and of its lists, appended to the current
// result file of LogFileGlobal, and the display texts of stored codes.
// Passwords are never printed, only whether one is set.

#include <cstdint>
#include <string>
#include <vector>

#include "qm_info.h"
#include "qm_model.h"

// Display texts of stored codes; an unknown code gives an empty text.
std::string get_action_txt_type(std::string type);
std::string get_same_file_txt_mode(std::string mode);
std::string get_type_ticket_name(std::string type);

// " icmp tcp ..." for the selected protocol flags of a gateway device.
void create_ip_prot_str(QmDev& dev, std::string& text);
// Rows of a gateway device, added to the caller's report.
void print_info_adrs_virt(QmInfo& info, std::vector<QmListAdrs>& list_adrs, std::vector<QmListAdrs>& list_virtual);
void print_info_dev(QmInfo& info, QmDev& dev);

// The reports, each collected in one QmInfo first and then appended to the
// current result file of LogFileGlobal in one piece, so a failure while
// collecting writes nothing. The caller sets the result file before.
void print_selected_profile(QmProfile& profile);
// List kind: 0 the TLS server's admit list (its entries may carry a send
// address), 1 gw_admit, 4 the fs_admit of a File-server client; only 0 shows
// the send addresses. The kind of the other lists is not used.
void print_result_admit_list(std::vector<QmAdmit>& list, uint32_t kind);
void print_result_queue_list(std::vector<QmQueue>& list, uint32_t kind);
void print_result_allow_list(std::vector<QmAllow>& list, uint32_t kind);
void print_result_adrs_list(std::vector<QmListAdrs>& list, bool is_virtual);

// The rows of each report, exactly as the print operations write them.
void fill_selected_profile(QmProfile& profile, QmInfo& info);
void fill_result_admit_list(std::vector<QmAdmit>& list, uint32_t kind, QmInfo& info);
void fill_result_queue_list(std::vector<QmQueue>& list, uint32_t kind, QmInfo& info);
void fill_result_allow_list(std::vector<QmAllow>& list, uint32_t kind, QmInfo& info);
void fill_result_adrs_list(std::vector<QmListAdrs>& list, bool is_virtual, QmInfo& info);
