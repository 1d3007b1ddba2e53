// The viewer of a log started once its copy is made: the copy (up to the
// bound of qm_sealed_copy, from a file that may be long or still growing)
// is made on a thread of GLib's pool, so the windows answer meanwhile; the
// viewer starts, or the error shows, from the main loop when it is done.
#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mon_handler.h"
#include "qm_fd.h"
#include "qm_guard.h"

namespace {

struct ViewerCopy {
    std::string viewer;
    std::string profile_id;
    QmSourceFd log;
    QmFd copy;
    bool failed = false;
    QmErr err;
    bool dropped = false;  // read and set on the main loop only
};

// Copies begun and not yet seen done by the main loop.
std::vector<ViewerCopy*> g_copies;

// The profile of the open log window; "" when none is open.
std::string window_profile() {
    const char* id = ViewLogDialog != nullptr ? ViewLogDialog->GetLabel("view_log_profile_id") : nullptr;
    return id != nullptr ? id : "";
}

void make_copy(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<ViewerCopy*>(data);
    try {
        job->copy = viewer_copy(job->viewer.c_str(), job->log);
    } catch (const QmErr& err) {
        job->err = err;
        job->failed = true;
    } catch (...) {
        job->err = QmErrFromAny("start_viewer");
        job->failed = true;
    }
    g_task_return_boolean(task, TRUE);
}

// An error over the log window when it is still open, else over the main
// window; its record names the profile whose window the log was viewed in.
void show_copy_error(const ViewerCopy& job, const QmErr& err) {
    LogFileGlobal.SetProfileId(job.profile_id);
    show_error(ViewLogDialog != nullptr ? ViewLogDialog : ProfileDialog, err);
    // The box runs a main loop of its own: the window may have closed, or
    // another opened, while it was shown.
    if (ViewLogDialog != nullptr) {
        LogFileGlobal.SetProfileId(window_profile());
    } else {
        LogFileGlobal.ClearProfileId();
    }
}

// On the main loop. The log window may have closed meanwhile: the viewer
// asked for starts all the same.
void copy_done(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<ViewerCopy*>(g_task_get_task_data(G_TASK(result)));
    if (job->dropped) return;
    std::erase(g_copies, job);
    if (job->failed) {
        show_copy_error(*job, job->err);
        return;
    }
    try {
        start_viewer_on(job->viewer.c_str(), job->copy, job->log.Path());
    } catch (const QmErr& err) {
        show_copy_error(*job, err);
    } catch (...) {
    }
    // The viewer holds its own descriptor of the copy.
    job->copy.Reset();
}

}  // namespace

void start_viewer_copying(const std::string& viewer, QmSourceFd log) {
    auto* job = new ViewerCopy;
    job->viewer = viewer;
    job->profile_id = window_profile();
    job->log = std::move(log);
    GTask* task = g_task_new(nullptr, nullptr, copy_done, nullptr);
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<ViewerCopy*>(data); });
    g_copies.push_back(job);
    g_task_run_in_thread(task, make_copy);
    g_object_unref(task);
}

void drop_viewer_copies() {
    for (ViewerCopy* job : g_copies) job->dropped = true;
    g_copies.clear();
}
