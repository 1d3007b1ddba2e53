// Start of the controller: folders, the configuration file, the choice of
// the profile, the single-instance guard and the move into the background.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "qm_config_file.h"
#include "qm_guard.h"
#include "qm_libxml.h"
#include "qm_start_report.h"
#include "selvar_gw_d.h"

namespace {

// A failed system call: reason, call and the error number with its text.
[[noreturn]] void fail_call(QmErr& err, const char* reason, const char* call, int e) {
    err.mess_2 = reason;
    err.func_2 = call;
    err.SetErrno(e);
    throw QmErr(err);
}

}  // namespace

void init_selvar_d_catalogs(SelvarContext* context, const char* log_name) {
    QmLadder("init_selvar_d_catalogs", [&] {
        QmFile file;
        std::string home;
        file.GetEnv("HOME", home);
        context->dir_root = home + "/" + ".korvenia" + "/" + "arkemd";
        make_private_root(context->dir_root);
        // The controller needs no other folder of the tree.
        context->dir_config = context->dir_root + "/" + "config";
        file.IfNotExistMakeDirRecursive(context->dir_config);
        context->dir_signal = context->dir_root + "/" + "signal";
        file.IfNotExistMakeDirRecursive(context->dir_signal);
        context->dir_log = context->dir_root + "/" + "log";
        file.IfNotExistMakeDirRecursive(context->dir_log);
        context->log_file = context->dir_log + "/" + (log_name != nullptr ? log_name : "");
    });
}

bool find_config_file(SelvarContext* context) {
    return QmLadder("find_config_file", [&] {
        return locate_config_file(context->dir_config, context->config_file, context->config_found);
    });
}

void read_config_file(SelvarContext* context) {
    QmLadder("read_config_file", [&] {
        QmErr err = config_file_error(context->config_file);
        QmLibxml doc(context->config_file);
        xmlNodePtr profiles = read_config_head(doc, err, context->version, context->release, context->quantity,
                                               "MARK_SELVAR_CONFIG", "сервиса Селвар");
        try {
            // Only the default flag, the name and the id; the rest of the
            // entry and the settings are the service's business.
            read_counted_list(doc, err, profiles, context->quantity, "profile", [&](xmlNodePtr node) {
                ProfileRef ref;
                ref.is_default = doc.GetNumberProp(node, "default") != 0;
                ref.name = doc.GetStringProp(node, "name");
                ref.id = doc.GetStringProp(node, "id");
                context->profiles.push_back(std::move(ref));
            });
        } catch (QmErr& e) {
            // The shared list rule speaks of entries in general; here they
            // are profiles, and both counts are the quantity.
            if (e.mess_1 == err.mess_1 && e.func_1 == err.func_1 && e.func_2 == "counter == quantity") {
                e.mess_2 = "Количество профилей в XML файле превышает значение, заданное в атрибуте";
                e.func_2 = "counter == ctx->quantity";
                e.num_param = context->quantity;
            } else if (e.mess_1 == err.mess_1 && e.func_1 == err.func_1 && e.func_2 == "counter != quantity") {
                e.mess_2 = "Количество профилей в XML файле меньше, чем значение, заданное в атрибуте";
                e.func_2 = "counter != ctx->quantity";
                e.num_param = context->quantity;
            }
            throw;
        }
    });
}

void SelvarGw_D::Init(int argc, char** argv) {
    QmLadder("SelvarGw_D::Init", [&] {
        QmErr err;
        err.mess_1 = "Ошибка инициализации";
        err.func_1 = "Init";
        SelvarContext& ctx = m_context;

        init_selvar_d_catalogs(&ctx, SELVAR_D_LOG);
        LogFileGlobal.SetLogFile(ctx.log_file.c_str());

        if (!find_config_file(&ctx)) {
            err.mess_2 = "Ошибка проверки наличия конфигурационного файла";
            err.func_2 = "find_config_file";
            err.str_param = ctx.config_file;
            throw QmErr(err);
        }
        if (argc > 2) {
            err.mess_2 =
                "Неправильно заданы параметры командной строки запуска программы. Допускается один параметр с "
                "идентификатором используемого профиля. При отсутствии параметров используется профиль, "
                "заданный по умолчанию";
            err.func_2 = "argc > 2";
            throw QmErr(err);
        }
        if (argc == 2 && argv[1] != nullptr) ctx.use_id = QmFile::LowerUtf8(argv[1]);

        read_config_file(&ctx);

        // An empty id (no argument, or an empty one) takes the first default
        // profile; an id takes its profile whatever the default flags say.
        bool ok = false;
        for (size_t i = 0; i < ctx.profiles.size(); ++i) {
            const ProfileRef& p = ctx.profiles[i];
            if (ctx.use_id.empty() ? p.is_default : p.id == ctx.use_id) {
                ctx.use_id = p.id;
                ctx.use_num = static_cast<int32_t>(i);
                ok = true;
                break;
            }
        }
        if (!ok) {
            err.mess_2 = "Не найден профиль с конфигурационными параметрами";
            err.func_2 = "!ok";
            if (!ctx.use_id.empty()) err.str_param = ctx.use_id;
            throw QmErr(err);
        }
        // The id becomes a folder, file and socket name.
        if_id_not_valid(err, ctx.use_id);

        QmFile file;
        std::string profile_log_dir = ctx.dir_log + "/" + ctx.use_id;
        file.IfNotExistMakeDirRecursive(profile_log_dir);
        LogFileGlobal.SetLogFile((profile_log_dir + "/" + SELVAR_D_LOG).c_str());
        LogFileGlobal.SetProtectRepeat(true);

        m_socket_name = std::string(ARKEM_CONTROLLER_PREFIX) + ctx.use_id;

        // The controller never starts the service itself.
        if (!is_run_program(ctx.use_id)) {
            err.mess_2 = "Не запущена программа Vaderuv (arkemd) с указанным профилем";
            err.func_2 = "is_run_ext_program";
            err.str_param = ctx.use_id;
            throw QmErr(err);
        }
    });
}

void SelvarGw_D::Reloading() {
    QmLadder("SelvarGw_D::Reloading", [&] { protection_reloading(m_socket_name, false); });
}

bool SelvarGw_D::Fork() {
    return QmLadder("SelvarGw_D::Fork", [&] {
        QmErr err;
        err.mess_1 = "Ошибка запуска службы";
        err.func_1 = "Fork";

        // The starting process keeps its standard streams: it waits for the
        // background process's word and tells a failed start on stderr.
        QmStartReport& report = QmStartReport::Process();
        report.Open(err);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) fail_call(err, "Ошибка запуска дочернего процесса", "fork", errno);
        if (pid > 0) {
            report.InParent();
            return false;
        }
        report.InChild();

        // From here on the program writes only into its log. The standard
        // streams point at /dev/null rather than being closed, so a file the
        // controller opens later never gets descriptor 0, 1 or 2.
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) fail_call(err, "Ошибка открытия файла /dev/null", "open", errno);
        for (int fd = 0; fd <= 2; ++fd) {
            if (dup2(null_fd, fd) < 0) {
                int e = errno;
                close(null_fd);
                fail_call(err, "Ошибка перенаправления стандартного потока в /dev/null", "dup2", e);
            }
        }
        if (null_fd > 2) close(null_fd);

        // The controller ends through its control file, an error or the end
        // of the service, never by a signal that can be blocked.
        sigset_t all;
        if (sigfillset(&all) != 0) fail_call(err, "Ошибка заполнения маски сигналов", "sigfillset", errno);
        int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr);
        if (rc != 0) fail_call(err, "Ошибка блокировки маски сигналов", "pthread_sigmask", rc);
        return true;
    });
}
