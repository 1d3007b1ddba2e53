#pragma once
// The per-user folder tree, the configuration file with the list of
// profiles, the reserve copy taken before a stored file is rewritten, and the
// checks with which every reader of the system's XML rejects a document.

#include <cstdint>
#include <string>

#include "qm_err.h"
#include "qm_libxml.h"
#include "qm_model.h"

// Markers in the `mark` attribute of each root element.
inline constexpr const char* MARK_ARKEM_CONFIG = "ARKMDCFG";
inline constexpr const char* MARK_ARKEM_PROFILE = "ARKMDPRF";
inline constexpr const char* MARK_ARKEM_HEADER = "ARKMDHDR";
inline constexpr const char* MARK_ARKEM_CRC = "ARKMDCRC";
inline constexpr const char* MARK_ARKEM_HEADER2 = "ARKMDHD2";
inline constexpr const char* MARK_ARKEM_GWC = "ARKMDGWC";
inline constexpr const char* MARK_ARKEM_FCP = "ARKMDFCP";

inline constexpr const char* ARKEM_CONFIG_NAME = "arkemd_config";
inline constexpr const char* ARKEM_CONFIG_EXT = ".xml";
inline constexpr const char* ARKEM_DEFAULT_EDITOR = "/usr/bin/kate";

// Builds $HOME/.korvenia/arkemd (make_private_root) with its folders
// (missing ones are made, existing ones left alone) and fills the folder
// members, log_file
// (dir_log + "/" + log_name) and editor.
void init_arkem_catalogs(QmContext* context, const char* log_name);
// Sets config_file; true (and config_found) when it is an existing file.
bool find_config_file(QmContext* context);
// A daemon's start that found no configuration file at path fails here,
// with err's headline: the record names the file as missing and the
// programs that make one.
[[noreturn]] void fail_config_missing(QmErr& err, const std::string& path);
// The steps that every reader of the configuration file shares. The path of
// the file in the config folder; true (and config_found) when it exists.
bool locate_config_file(const std::string& dir_config, std::string& config_file, bool& config_found);
// The error template of a reader of the configuration file at path.
QmErr config_file_error(const std::string& path);
// Checks the root, reads its version and release, checks its mark (the
// wrong-mark error names mark_name and, after "конфигурационным файлом",
// words) and reads the quantity of the profile list; returns that list.
xmlNodePtr read_config_head(QmLibxml& doc, QmErr& err, int32_t& version, int32_t& release, int32_t& quantity,
                            const char* mark_name, const char* words);
// Reads version, release, quantity, the profile rows (appended, each with
// default settings) and editor from config_file.
void read_config_file(QmContext* context);
// Writes config_file from the context after its reserve copy; quantity
// becomes the number of profiles.
void write_config_file(QmContext* context);
// Configuration and profile files hold scrambled passwords: they and their
// reserve copies are written for their owner alone.
inline constexpr unsigned ARKEM_STORED_FILE_MODE = 0600;
// Copies an existing file to path + "~" (replaced whole, mode 0600); does
// nothing when there is no file.
void make_reserve_copy(const std::string& path);
// Creates the per-user root folder for its owner alone (0700), its parents
// as usual; an existing root of ours that others may enter is tightened.
// Every level from "/" to it must belong to root or this account and none
// may be writable by others without the sticky bit (qm_open_private_root):
// otherwise it throws, naming the level ("Ошибка открытия корневого
// каталога программы" with the walk's reason), and so does a HOME that is
// no absolute path.
void make_private_root(const std::string& path);

// The check family. Each takes the reader's prepared error record; when its
// condition holds it fills further fields and throws a copy of the record,
// otherwise it leaves the record untouched.
void if_root_not_eq_name(QmErr& err, const std::string& root_name, const std::string& name);
inline void if_root_not_eq_name(QmErr& err, const xmlChar* root_name, const std::string& name) {
    if_root_not_eq_name(err, QmXmlName(root_name), name);
}
void if_mask_not_eq_value(QmErr& err, const std::string& mark, const std::string& value, const char* const_name,
                          const char* words);
void if_counter_eq_quantity_throw_err(QmErr& err, int32_t counter, int32_t quantity, const char* element);
void if_counter_not_eq_quantity_throw_err(QmErr& err, int32_t counter, int32_t quantity, const char* element);
void if_version_not_eq_value(QmErr& err, int32_t num, int32_t version, const char* element);
void if_release_not_eq_value(QmErr& err, int32_t num, int32_t release, const char* element);
void if_id_not_eq_value(QmErr& err, const std::string& id, const std::string& value);
// Profile ids become file and folder names: only a-z, 0-9 and _ pass.
void if_id_not_valid(QmErr& err, const std::string& id);

// The list rule of every reader: a quantity of 0 or less skips the list; an
// entry beyond the quantity is refused before it is read, a shortfall after
// the last. each(node) reads one entry.
template <class Each>
void read_counted_list(QmLibxml& doc, QmErr& err, xmlNodePtr list, int32_t quantity, const char* entry, Each each) {
    if (quantity <= 0) return;
    int32_t counter = 0;
    for (xmlNodePtr node = doc.GetFirstChildren(list, entry); node != nullptr; node = doc.GetNextNode(node, entry)) {
        if_counter_eq_quantity_throw_err(err, counter, quantity, entry);
        each(node);
        ++counter;
    }
    if_counter_not_eq_quantity_throw_err(err, counter, quantity, entry);
}
