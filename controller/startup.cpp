// Start of the controller: folders, the configuration file, the choice of
// the profile, the single-instance guard and the move into the background.
#include "qm_config_file.h"
#include "qm_daemon.h"
#include "qm_guard.h"
#include "profile_file.h"
#include "qm_libxml.h"
#include "qm_model.h"
#include "selvar_gw_d.h"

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

bool profile_in_cluster_mode(const SelvarContext* context) {
    return QmLadder("profile_in_cluster_mode", [&] {
        // The profile file as the service reads it; of its settings only
        // the cluster mode matters here.
        QmContext profile;
        profile.dir_config = context->dir_config;
        profile.version = context->version;
        profile.release = context->release;
        profile.profiles.resize(1);
        profile.profiles[0].id = context->use_id;
        read_profile_file(&profile, 0);
        return qm_is_cluster_mode(profile.profiles[0].profile_config);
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

        if (!find_config_file(&ctx)) fail_config_missing(err, ctx.config_file);
        QmDaemonProfileArg(err, argc, argv, ctx.use_id);

        read_config_file(&ctx);

        const size_t chosen = QmDaemonChooseProfile(err, ctx.profiles, ctx.use_id);
        ctx.use_id = ctx.profiles[chosen].id;
        ctx.use_num = static_cast<int32_t>(chosen);
        // The id becomes a folder, file and socket name.
        if_id_not_valid(err, ctx.use_id);

        QmFile file;
        std::string profile_log_dir = ctx.dir_log + "/" + ctx.use_id;
        file.IfNotExistMakeDirRecursive(profile_log_dir);
        LogFileGlobal.SetLogFile((profile_log_dir + "/" + SELVAR_D_LOG).c_str());
        LogFileGlobal.SetProtectRepeat(true);

        m_socket_name = std::string(ARKEM_CONTROLLER_PREFIX) + ctx.use_id;

        // A service outside cluster mode never answers the controller's
        // words: such a profile is refused before anything is said to it.
        if (!profile_in_cluster_mode(&ctx)) {
            err.mess_2 = "Профиль не работает в кластерном режиме: программа управления работает только с профилем, "
                         "в котором включены инициализация криптографического профиля и предварительная загрузка "
                         "ключа для кластера";
            err.func_2 = "qm_is_cluster_mode";
            err.str_param = ctx.use_id;
            err.ext_param = "Включите в профиле параметры \"Выполнить инициализацию криптографического профиля\" и "
                            "\"Предварительная загрузка ключа для кластера\" (в файле профиля: crypto init=\"1\" "
                            "preloading_key=\"1\"; функции сценария scripts/arkemd_profile.sh пишут такой профиль "
                            "при ARKEMD_CLUSTER=1), затем перезапустите службу arkemd с этим профилем";
            throw QmErr(err);
        }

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

        return QmDaemonFork(err);
    });
}
