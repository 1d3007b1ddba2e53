/*
 * Reads, checks and writes the XML list of profiles, and prepares the private folder tree under
 * HOME where it is kept. The context carries the state: init_arkem_catalogs sets the folder paths,
 * find_config_file derives the file path from dir_config, and reading or writing then uses that
 * path, so the calls go in this order. The checks return on agreement; otherwise they complete the
 * caller's QmErr and throw a copy, which keeps the headline and path set by config_file_error. A
 * save builds the document in memory, copies the old file aside and only then replaces it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qm_config_file.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_keys.h"
#include "qm_libxml.h"
#include "qm_validators.h"

namespace {

// The comment in front of the root of the configuration file.
constexpr const char* kConfigComment = "Список конфигурационных профилей программы Вельтора.";

}  // namespace

// ---- the check family -----------------------------------------------------

void if_root_not_eq_name(QmErr& err, const std::string& root_name, const std::string& name) {
    if (root_name == name) return;
    err.mess_2 = "В XML файле не найден корневой узел";
    err.func_2 = "GetRoot";
    err.str_param = name;
    throw QmErr(err);
}

// Appends to mess_2 and func_2 where the neighbouring checks assign, so text already in err stays
// in front. With const_name "MARK_ARKEM_CONFIG" and an empty func_2 the result is "str !=
// MARK_ARKEM_CONFIG". Null names count as empty text.
void if_mask_not_eq_value(QmErr& err, const std::string& mark, const std::string& value, const char* const_name,
                          const char* words) {
    if (mark == value) return;
    err.mess_2 += "XML файл не является конфигурационным файлом ";
    err.mess_2 += words ? words : "";
    err.func_2 += "str != ";
    err.func_2 += const_name ? const_name : "";
    err.str_param = mark;
    err.ext_param = value;
    throw QmErr(err);
}

// Throws on equality, which suits a call made before an element is taken: with quantity 3 and
// three elements already counted, one more would be the fourth.
void if_counter_eq_quantity_throw_err(QmErr& err, int32_t counter, int32_t quantity, const char* element) {
    if (counter != quantity) return;
    err.mess_2 = "Количество правил для входящих сообщений в XML файле превышает значение, заданное в атрибуте";
    err.func_2 = "counter == quantity";
    err.str_param = "quantity";
    err.ext_param = element ? element : "";
    err.num_param = counter;
    throw QmErr(err);
}

// Suits the end of a list: quantity 3 with counter 2 throws. Here num_param reports the declared
// quantity, while the check above reports the counter.
void if_counter_not_eq_quantity_throw_err(QmErr& err, int32_t counter, int32_t quantity, const char* element) {
    if (counter == quantity) return;
    err.mess_2 = "Количество правил для входящих сообщений в XML файле меньше, чем значение, заданное в атрибуте";
    err.func_2 = "counter != quantity";
    err.str_param = "quantity";
    err.ext_param = element ? element : "";
    err.num_param = quantity;
    throw QmErr(err);
}

// The error carries num, the value under test; the version it was compared with is not put into
// it.
void if_version_not_eq_value(QmErr& err, int32_t num, int32_t version, const char* element) {
    if (num == version) return;
    err.mess_2 = "Версия файла конфигурации не совпадает с версией файла профиля";
    err.func_2 = "num != version";
    err.str_param = element ? element : "";
    err.ext_param = "version";
    err.num_param = num;
    throw QmErr(err);
}

void if_release_not_eq_value(QmErr& err, int32_t num, int32_t release, const char* element) {
    if (num == release) return;
    err.mess_2 = "Сборка файла конфигурации не совпадает со сборкой файла профиля";
    err.func_2 = "num != release";
    err.str_param = element ? element : "";
    err.ext_param = "release";
    err.num_param = num;
    throw QmErr(err);
}

void if_id_not_eq_value(QmErr& err, const std::string& id, const std::string& value) {
    if (id == value) return;
    err.mess_2 = "Идентификатор профиля не совпадает с именем файла";
    err.func_2 = "str != id";
    err.str_param = id;
    err.ext_param = value;
    throw QmErr(err);
}

void if_id_not_valid(QmErr& err, const std::string& id) {
    // string_is_id gets a C string and would see only the part before a null byte, so "ab", a null
    // and "/x" would be judged as "ab". The search over the whole std::string rules that out
    // first.
    if (id.find('\0') == std::string::npos && string_is_id(id.c_str())) return;
    err.mess_2 = "Идентификатор профиля содержит недопустимые символы (допустимы a-z, 0-9 и _)";
    err.func_2 = "string_is_id";
    err.str_param = id;
    err.ext_param = "id";
    throw QmErr(err);
}

// ---- folder tree ----------------------------------------------------------

void init_arkem_catalogs(QmContext* context, const char* log_name) {
    QmLadder("init_arkem_catalogs", [&] {
        QmFile file;
        std::string root;
        file.GetEnv("HOME", root);
        // With HOME=/home/u this gives /home/u/.korvenia/arkemd.
        context->dir_root = root + "/" + ".korvenia" + "/" + "arkemd";
        // Comes before the loop because the folders below are created inside this root; if it
        // throws, none of them is made.
        make_private_root(context->dir_root);

        // Creation order; signal comes before log.
        const struct {
            // A pointer to member lets one loop both fill the context field and create the folder,
            // so a new folder needs a field and a row here.
            std::string QmContext::*member;
            const char* name;
        } folders[] = {
            {&QmContext::dir_config, "config"},
            {&QmContext::dir_signal, "signal"},
            {&QmContext::dir_log, "log"},
            {&QmContext::dir_result, "result"},
            {&QmContext::dir_archive_in, "archive/in"},
            {&QmContext::dir_archive_out, "archive/out"},
            {&QmContext::dir_error_in, "error/in"},
            {&QmContext::dir_tmp, "tmp"},
        };
        for (const auto& f : folders) {
            context->*f.member = context->dir_root + "/" + f.name;
            // The recursive form is needed for names of two levels such as archive/in, whose
            // parent has no row of its own.
            file.IfNotExistMakeDirRecursive(context->*f.member);
        }
        // A null log_name is taken as empty text, since adding a null char pointer to a
        // std::string is undefined.
        context->log_file = context->dir_log + "/" + (log_name ? log_name : "");
        // A default that holds until read_config_file replaces it with the path from the settings.
        context->editor = ARKEM_DEFAULT_EDITOR;
    });
}

// ---- configuration file ---------------------------------------------------

bool locate_config_file(const std::string& dir_config, std::string& config_file, bool& config_found) {
    // The path is filled in whether or not the file exists, so the caller can name it in an error
    // or create it.
    config_file = dir_config + "/" + ARKEM_CONFIG_NAME + ARKEM_CONFIG_EXT;
    QmFile file;
    bool found = file.IsFile(config_file);
    // The flag is only raised here, never cleared, so an earlier success survives a later miss;
    // the return value speaks for this call alone.
    if (found) config_found = true;
    return found;
}

// Does not return. It leaves mess_1 and func_1 as the caller set them and adds the cause, the path
// and advice on how to create the file.
void fail_config_missing(QmErr& err, const std::string& path) {
    err.mess_2 = "Ошибка проверки наличия конфигурационного файла";
    err.func_2 = "find_config_file";
    err.str_param = path;
    err.ext_param =
        "Конфигурационный файл отсутствует: его вместе с файлом профиля создает программа настройки arkemdcfg, а "
        "без графического окружения - функции сценария scripts/arkemd_profile.sh из исходных текстов (их список "
        "- в начале сценария)";
    throw QmErr(err);
}

// Fills only the first level of the error; the checks that receive it add the second level when
// they throw.
QmErr config_file_error(const std::string& path) {
    QmErr err;
    err.mess_1 = "Ошибка загрузки конфигурационного файла";
    err.func_1 = "read_config_file";
    err.opt_param = path;
    return err;
}

// Returns the profiles node, not the root, ready for the list to be read. The outputs are written
// as the values are read: version and release are already changed if the mark check then throws.
xmlNodePtr read_config_head(QmLibxml& doc, QmErr& err, int32_t& version, int32_t& release, int32_t& quantity,
                            const char* mark_name, const char* words) {
    xmlNodePtr root = doc.GetRoot();
    if_root_not_eq_name(err, doc.GetName(root), "config");
    version = doc.GetNumberProp(root, "version");
    release = doc.GetNumberProp(root, "release");
    if_mask_not_eq_value(err, doc.GetStringProp(root, "mark"), MARK_ARKEM_CONFIG, mark_name, words);
    xmlNodePtr profiles = doc.GetFirstChildren(root, "profiles");
    quantity = doc.GetNumberProp(profiles, "quantity");
    return profiles;
}

bool find_config_file(QmContext* context) {
    return QmLadder("find_config_file", [&] {
        return locate_config_file(context->dir_config, context->config_file, context->config_found);
    });
}

void read_config_file(QmContext* context) {
    QmLadder("read_config_file", [&] {
        // One error object serves the whole read, and the lambda below captures it by reference,
        // so a bad id is reported under the same headline and path.
        QmErr err = config_file_error(context->config_file);
        QmLibxml doc(context->config_file);
        xmlNodePtr profiles = read_config_head(doc, err, context->version, context->release, context->quantity,
                                               "MARK_ARKEM_CONFIG", "Вельтора");
        read_counted_list(doc, err, profiles, context->quantity, "profile", [&](xmlNodePtr node) {
            QmProfile profile;
            // Any nonzero number counts as true; the writer stores just 1 or 0, so a value of 5
            // comes back as 1 after a save.
            profile.is_default = doc.GetNumberProp(node, "default") != 0;
            profile.name = doc.GetStringProp(node, "name");
            profile.id = doc.GetStringProp(node, "id");
            // The id names the profile file and the signal folder.
            if_id_not_valid(err, profile.id);
            profile.is_active = doc.GetNumberProp(node, "active") != 0;
            // Profiles are appended to what the context already holds, so the list should be empty
            // before the call. If a later entry throws, those read before it stay in the list.
            context->profiles.push_back(std::move(profile));
        });

        // The search starts again from the root because settings is a sibling of the profiles node
        // returned above.
        xmlNodePtr settings = doc.GetFirstChildren(doc.GetRoot(), "settings");
        xmlNodePtr editor = doc.GetFirstChildren(settings, "editor");
        context->editor = doc.GetStringProp(editor, "path");
    });
}

void write_config_file(QmContext* context) {
    QmLadder("write_config_file", [&] {
        // The whole document is built before anything on disk is touched.
        QmLibxml doc;
        doc.AddDocComment(kConfigComment);
        xmlNodePtr root = doc.AddDocRoot("config");
        doc.SetNumberProp(root, "version", context->version);
        doc.SetNumberProp(root, "release", context->release);
        doc.SetTextProp(root, "mark", MARK_ARKEM_CONFIG);

        xmlNodePtr profiles = doc.AddChildToNode(root, "profiles");
        // The count comes from the list itself, not from context->quantity, which is still the old
        // number after an edit: two profiles read and one added must be written as 3.
        int32_t quantity = static_cast<int32_t>(context->profiles.size());
        doc.SetNumberProp(profiles, "quantity", quantity);
        for (const QmProfile& p : context->profiles) {
            xmlNodePtr node = doc.AddChildToNode(profiles, "profile");
            doc.SetNumberProp(node, "default", p.is_default ? 1 : 0);
            doc.SetTextProp(node, "name", p.name);
            doc.SetTextProp(node, "id", p.id);
            doc.SetNumberProp(node, "active", p.is_active ? 1 : 0);
        }
        xmlNodePtr settings = doc.AddChildToNode(root, "settings");
        xmlNodePtr editor = doc.AddChildToNode(settings, "editor");
        doc.SetTextProp(editor, "path", context->editor);
        // The context takes the new count before the disk is touched, so it keeps that count even
        // if the save below fails.
        context->quantity = quantity;

        // Must precede SaveFile, which replaces the content being copied. If the copy throws,
        // SaveFile is not reached and the configuration file stays as it was.
        make_reserve_copy(context->config_file);
        // Written to a temporary file and renamed into place.
        doc.SaveFile(context->config_file, ARKEM_STORED_FILE_MODE);
    });
}

void make_reserve_copy(const std::string& path) {
    QmLadder("make_reserve_copy", [&] {
        QmFile file;
        // On a first save there is nothing to copy, and that is not an error.
        if (!file.IsFile(path)) return;
        QmErr err;
        err.mess_1 = "Ошибка чтения данных из файла";
        err.func_1 = "make_reserve_copy";
        std::string text;
        // The whole file is held in memory, with QM_XML_FILE_MAX passed as the bound on its size.
        qm_read_whole(err, path, QM_XML_FILE_MAX, text, "Ошибка выполнения открытия файла");
        // A new file renamed into place: an older, looser copy is replaced
        // with its mode, never written through. The copy is the first step
        // of a save and needs room of its own (in a full folder it is the
        // step that fails): its failure is told as the save's, with its own
        // cause below the headline.
        try {
            // The name is fixed, so only one earlier state is kept: each save replaces the copy
            // made by the one before.
            file.WriteFileReplace(path + "~", text.data(), text.size(), ARKEM_STORED_FILE_MODE);
        } catch (QmErr& e) {
            // The exception is caught by reference and rethrown with a bare throw, so the same
            // object goes on with only its headline changed.
            e.mess_1 = "Ошибка сохранения XML документа в файл";
            throw;
        }
    });
}

void make_private_root(const std::string& path) {
    QmLadder("make_private_root", [&] {
        QmErr err;
        err.mess_1 = "Ошибка открытия корневого каталога программы";
        err.func_1 = "make_private_root";
        err.str_param = path;
        // Every level from "/" is looked at: HOME gives the start.
        if (path.empty() || path[0] != '/') {
            // A HOME of "home/u" yields "home/u/.korvenia/arkemd" and stops here, before any
            // folder is created relative to the current directory.
            err.mess_2 = "Домашний каталог пользователя (HOME) задан не абсолютным путем";
            err.func_2 = "path[0] != '/'";
            throw err;
        }
        QmDirFd root;
        QmWalkFail fail;
        // A nonzero result is the error code, and fail describes where the walk stopped; both go
        // into the report. The opened root is not used further here: the call is made for its
        // checks and for creating the path.
        if (const int e = qm_open_private_root(path, root, fail); e != 0) {
            qm_fail_walk(err, e, fail, "Ошибка создания директории");
        }
    });
}
