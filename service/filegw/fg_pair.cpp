// The file gateway: the file pairs of the file gateway, as the sending side scans,
// signs, sends, archives and removes them, and as the receiving side
// receives, verifies, archives and delivers them with their receipts. The
// file server's two loops and the file client's two workers share them.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "filegw/fg_exchange.h"
#include "filegw/fg_deliver.h"
#include "filegw/fg_names.h"
#include "filegw/fg_refusals.h"
#include "filegw/fg_staying.h"
#include "core/block_stream.h"
#include "file_sys.h"
#include "qm_fd.h"
#include "qm_file.h"
#include "qm_info.h"

namespace {

// Says once, while the entry name of the outgoing folder out_dir stays,
// why it may not be sent.
void RecordRefused(const std::string& out_dir, const std::string& name, int e) {
    if (!fg_say_once(out_dir, name, FgSaid::kRefused)) return;
    QmErr err;
    err.mess_1 = "Ошибка отправки файла";
    err.func_1 = "SendQueueFiles";
    err.str_param = qm_escape_control(out_dir + name);
    if (e == ENAMETOOLONG) {
        err.mess_2 = "Имя файла слишком длинное: к нему нельзя добавить расширение файла подписи или квитанции";
        err.func_2 = "(name.size() > fg_max_sent_name_len(name))";
        err.num_param = static_cast<int64_t>(name.size());
        err.num_2_param = static_cast<int64_t>(fg_max_sent_name_len(name));
    } else if (e == EILSEQ) {
        err.mess_2 = "Имя файла содержит управляющие символы или байты вне UTF-8: получатель такое имя не примет";
        err.func_2 = "fg_is_plain_name";
    } else if (e == EFBIG) {
        err.mess_2 = QM_MORE_THAN_SIZE_TEXT;
        err.func_2 = "pread";
    } else if (e == ELOOP || e == EINVAL) {
        err.mess_2 = "Файл не является обычным файлом";
        err.func_2 = "fstat";
        err.opt_param = "O_RDONLY|O_NOFOLLOW";
    } else {
        err.mess_2 = "Ошибка выполнения открытия файла";
        err.func_2 = "open";
        err.opt_param = "O_RDONLY|O_NOFOLLOW";
        err.SetErrno(e);
    }
    LogFileGlobal.PrintErrInLogFile(err);
}

// A sent pair leaves the outgoing side as the very files that were sent.
// The outgoing archive is a record of what was sent, so it is the service's
// own copy, made from the descriptor the data went from: the one who queued
// the file may keep another link to it and write through it later, and a
// link in the archive would then hold bytes that were never sent. The copy
// is complete and on the disk before the queued name goes, and takes its
// name in the archive only after that: no moment shows a file both archived
// and still waiting to be sent (a service killed in between never sends it
// again). The queued name is removed only while it is still the entry
// opened: a newer file put under the name meanwhile is never removed
// unsent; it stays for the next pass.
}  // namespace

void QmFgExchange::LetSentPairGo(QmFile& file_ops, const std::string& login, const std::string& queue_id,
                                 const QmDirFd& out, const std::string& name, const QmSourceFd& data, const QmDirFd& work,
                                 const std::string& sign_name) {
    bool gone = false;
    auto let_go = [&] {
        gone = true;
        const int e = out.UnlinkIfSame(name, data.Entry());
        if (e != 0 && e != ENOENT && e != ESTALE) {
            QmErr rerr;
            rerr.mess_1 = "Ошибка функции удаления файла";
            rerr.func_1 = "RemoveFile";
            rerr.str_param = out.PathOf(name);
            qm_fail(rerr, "Ошибка удаления файла", "unlink", e);
        }
    };
    QmErr err;
    err.mess_1 = "Ошибка копирования файла";
    err.func_1 = "CopyLongFile";
    err.str_param = out.PathOf(name);
    QmDirFd archive;
    if (ArchiveFolder(file_ops, login, queue_id, false, false, archive)) {
        err.ext_param = archive.PathOf(name);
        qm_copy_into(err, data.Fd(), out.PathOf(name), archive, name, false, 0, true, let_go);
        QmSourceFd sign;
        err.str_param = work.PathOf(sign_name);
        err.ext_param = archive.PathOf(sign_name);
        const int e = sign.TryOpen(work.PathOf(sign_name));
        if (e != 0) qm_fail(err, "Ошибка выполнения открытия файла", "open", e);
        qm_put_file(err, sign.Fd(), work.PathOf(sign_name), archive, sign_name, true);
    }
    work.UnlinkFile(sign_name);
    if (!gone) let_go();
}

namespace {

// The files of one pair being received: the signature and the data, each
// with the receiver that wrote it, and the receipt written beside them. A
// file a receiver still holds is removed by it only while its name holds the
// file written; the receipt likewise through the work folder's descriptor.
// Whatever ends the pair, nothing of it outlives the pair.
struct PairFiles {
    QmBlockReceiver& sign;
    QmBlockReceiver& data;
    QmDirFd work;
    std::string receipt;
    struct stat receipt_st {};
    bool receipt_known = false;

    ~PairFiles() { Drop(); }
    // The receipt as written (qm_write_into checked that its name holds it).
    void TakeReceipt(const std::string& name) {
        receipt = name;
        receipt_known = fstatat(work.Fd(), receipt.c_str(), &receipt_st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    // Clean-up never hides the failure that led to it: nothing is thrown.
    void Drop() noexcept {
        sign.Drop();
        data.Drop();
        if (receipt.empty()) return;
        if (receipt_known) {
            work.UnlinkIfSame(receipt, receipt_st);
        } else {
            work.UnlinkFile(receipt);
        }
        receipt.clear();
        receipt_known = false;
    }
};

void Report(QmFgExchange& a, const char* title, const std::string& path, const std::string& login,
            std::string& queue_id, uint64_t length) {
    std::string p = path;
    a.PrintStopThread(title, p, login, queue_id, length);
}

// Says once, while the empty file name of the outgoing folder out_dir
// stays empty there, that it is not sent.
void SayEmpty(QmFgExchange& a, const std::string& out_dir, const std::string& name, const std::string& login,
              std::string& queue_id) {
    if (fg_say_once(out_dir, name, FgSaid::kEmpty)) {
        Report(a, "Пустой файл не отправляется", out_dir + name, login, queue_id, 0);
    }
}

// The receiver's answer to a pair it could not settle, in words. Its code
// says only that the pair was not settled, never why.
std::string RefusalCodeWords(int64_t code) {
    if (code == static_cast<int64_t>(QM_BLOCK_REFUSED)) {
        return "1 (получатель не смог разместить пару файлов: не доставил ее и не поместил в каталог ошибок)";
    }
    return std::to_string(code) + " (код, которого получатель не отправляет)";
}

// Where the cause of a refusal is: the answer is a code and carries none.
const char* const kRefusalCause = "в ответе получателя не передается, смотрите журнал получателя";

// What the sending side says of a refusal of the file at path (e: the
// refusal as the send reported it; r: as it was counted): the first in
// full, the file's start to wait once its offers ran out, and that it still
// waits at most once an hour. A file is offered again at every pass until
// it waits, then each time its pause runs out, for as long as it stays
// queued: a refusal is a passing state of the receiver.
void SayRefusal(const QmErr& e, const FgRefusal& r, const std::string& path) {
    const std::string code = RefusalCodeWords(e.num_param);
    if (r.say_first) {
        QmErr err = e;
        err.ext_param = "Код ответа получателя: " + code;
        err.ext_2_param = std::string("Причина отказа: ") + kRefusalCause;
        err.ext_3_param = "Файл остается в очереди и будет предложен снова";
        LogFileGlobal.PrintErrInLogFile(err);
    }
    if (!r.say_waits && !r.say_still) return;
    QmInfo info;
    info.AddRow("Предупреждение",
                r.say_waits ? "Получатель отказался принять пару файлов " + std::to_string(r.refusals) +
                                  " раз подряд: файл ожидает в очереди и будет предложен снова, паузы между "
                                  "попытками растут"
                            : std::string("Получатель по-прежнему отказывается принять пару файлов: файл ожидает в "
                                          "очереди и будет предложен снова"));
    info.AddRow("Файл", qm_escape_control(path));
    info.AddRow("Код ответа получателя", code);
    info.AddRow("Причина отказа", kRefusalCause);
    info.AddRow("Отказов подряд", static_cast<uint64_t>(r.refusals));
    info.AddRow("Первый отказ", QmInfo::GetDateAndTime(r.first));
    info.AddRow("Пауза (сек.)", static_cast<uint64_t>(r.pause));
    info.AddRow("Следующая отправка не ранее", QmInfo::GetDateAndTime(r.next));
    LogFileGlobal.PrintInfoInLogFile(info);
}

// Says that a file the receiver had refused went (r: its refusals).
void SayWentAfterRefusals(const FgRefusal& r, const std::string& path) {
    if (r.refusals == 0) return;
    QmInfo info;
    info.AddRow("Файл отправлен после отказов получателя", qm_escape_control(path));
    info.AddRow("Отказов подряд", static_cast<uint64_t>(r.refusals));
    info.AddRow("Первый отказ", QmInfo::GetDateAndTime(r.first));
    LogFileGlobal.PrintInfoInLogFile(info);
}

// The entries of one pass over a queue's outgoing folder, each in the
// folder's listing order.
struct PassEntries {
    std::vector<std::string> present;     // every entry the pass found
    std::vector<std::string> empty;       // empty files: never sent, never removed
    std::vector<std::string> candidates;  // to be opened and offered
};

// Sorts the stable entries listed in names, but none that ends in ".tmp".
// Each is looked at as it stands (a link as a link) before the trial rename
// touches it. An empty file goes apart; a refused file whose pause lasts
// stays, quietly; of the rest, those a trial rename leaves are
// candidates (a file still held by a writer cannot be renamed on every file
// system: it waits for a later pass; a name too long to take an extension
// is not tried, and is refused with a record). A link or anything but a
// regular file is a candidate too, which the opening refuses with a record.
PassEntries TakeCandidates(const QmDirFd& out, const std::string& out_dir, const std::vector<std::string>& names) {
    PassEntries pass;
    const time_t now = fg_pause_now();
    for (const std::string& n : names) {
        if (QmFile::IsFileExt(n, ".tmp", true)) continue;
        struct stat st;
        if (fstatat(out.Fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        pass.present.push_back(n);
        if (S_ISREG(st.st_mode) && st.st_size == 0) {
            pass.empty.push_back(n);
            continue;
        }
        // A link that may be followed sends the file it leads to.
        struct stat file = st;
        if (S_ISLNK(st.st_mode) && fstatat(out.Fd(), n.c_str(), &file, 0) != 0) file = st;
        if (fg_is_waiting(out_dir, n, file, now)) continue;
        if (n.size() <= FG_MAX_NAME_LEN && !out.IsRenamable(n)) continue;
        pass.candidates.push_back(n);
    }
    return pass;
}

// What the opening of a queued file found.
enum class Opened { kToSend, kStays, kEmpty };

// Opens a queued file for its pair, in the folder opened for the pass:
// kStays for a file that may not be sent (said once; it stays) and for one
// gone meanwhile, kEmpty for an empty one (emptied since the listing, or
// reached through the administrator's own link).
Opened OpenQueuedFile(const QmDirFd& out, const std::string& out_dir, const std::string& name, QmSourceFd& data) {
    // A name whose signature's name, or whose receipt's, the receiving side
    // refuses could never go, or never come back: offered, it would be
    // refused at every pass and hold up the files queued behind it.
    if (name.size() > fg_max_sent_name_len(name)) {
        RecordRefused(out_dir, name, ENAMETOOLONG);
        return Opened::kStays;
    }
    // Nor a name that the receiving side refuses (a control or direction
    // character, bytes that are not UTF-8).
    if (!fg_is_plain_name(name)) {
        RecordRefused(out_dir, name, EILSEQ);
        return Opened::kStays;
    }
    // Opened once, in the folder opened for the pass: signed, sent and
    // archived from this descriptor, so the bytes signed are the bytes sent.
    const int open_err = data.TryOpenAt(out, name);
    if (open_err == ENOENT) return Opened::kStays;
    if (open_err != 0) {
        RecordRefused(out_dir, name, open_err);
        return Opened::kStays;
    }
    // A file whose size says less than it holds would go out cut to that
    // size and be taken as whole.
    if (qm_data_past(data.Fd(), data.Size())) {
        RecordRefused(out_dir, name, EFBIG);
        return Opened::kStays;
    }
    if (data.Size() == 0) return Opened::kEmpty;
    fg_unsay(out_dir, name);
    return Opened::kToSend;
}

}  // namespace

void QmFgExchange::SendQueuedFile(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock,
                                  const std::string& login, QmQueue& queue, const QmDirFd& out,
                                  const std::string& out_dir, const QmDirFd& work, const std::string& name) {
    QmSourceFd data;
    const Opened opened = OpenQueuedFile(out, out_dir, name, data);
    if (opened == Opened::kEmpty) SayEmpty(*this, out_dir, name, login, queue.id_queue);
    if (opened != Opened::kToSend) return;
    std::string data_path = out_dir + name;
    const std::string sign_name = name + ".p7d";
    std::string sign_path = work.PathOf(sign_name);
    if (Config().tls_turn_off) {
        QmErr err;
        err.mess_1 = "Ошибка функции записи данных в файл";
        err.func_1 = "WriteFile";
        qm_write_into(err, work, sign_name, "SIGN", 4, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH);
    } else {
        conn.m_krsec.SignFileDetachedFd(data.Fd(), data_path, sign_path,
                                        static_cast<uint32_t>(Config().file_buf_len) * 1024);
    }
    uint64_t sign_size = 0;
    uint64_t data_size = 0;
    try {
        sign_size = SendFile2(file_ops, conn, worker, sock, queue, sign_path);
        data_size = SendFile2(file_ops, conn, worker, sock, queue, data_path, data.Fd());
    } catch (const QmErr& e) {
        // The receiver could not settle the pair: it stays here, and the
        // connection goes on with the next file. Later passes offer it
        // again, FG_REFUSED_ATTEMPTS times in all, and then each time its
        // pause runs out, the pauses doubling from the pass interval.
        if (e.mess_2 != FG_REFUSED_TEXT) throw;
        work.UnlinkFile(sign_name);
        const int64_t pass_interval = std::max(1, Config().timeout_inactivity);
        SayRefusal(e, fg_count_refusal(out_dir, name, data.Stat(), fg_pause_now(), pass_interval), data_path);
        return;
    }
    LetSentPairGo(file_ops, login, queue.id_queue, out, name, data, work, sign_name);
    const FgRefusal refused = fg_forget_refusals(out_dir, name);
    Report(*this, "Отправлен файл подписи", sign_path, login, queue.id_queue, sign_size);
    Report(*this, "Отправлен файл данных", data_path, login, queue.id_queue, data_size);
    SayWentAfterRefusals(refused, data_path);
}

void QmFgExchange::SendQueueFiles(QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock, std::string login,
                                  QmQueue& queue) {
    QmLadder("QmFgExchange::SendQueueFiles", [&] {
        if (worker->GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
        std::vector<std::string> names;
        const uint32_t sec = static_cast<uint32_t>(std::max(0, Config().sleep_sec));
        const uint32_t msec = static_cast<uint32_t>(std::max(0, Config().sleep_millisec));
        file_ops.GetListFilesFromDirTimeout(queue.out_dir, "*", false, names, sec, msec);
        std::string out_dir = queue.out_dir;
        QmFile::DirAddSlash(out_dir);
        // Whatever left the folder is forgotten, also when nothing is left:
        // put back, it is new.
        if (names.empty()) {
            fg_forget_left(out_dir, {});
            return;
        }
        QmDirFd out(out_dir);
        const PassEntries pass = TakeCandidates(out, out_dir, names);
        fg_forget_left(out_dir, pass.present);
        for (const std::string& name : pass.empty) SayEmpty(*this, out_dir, name, login, queue.id_queue);
        const std::string tmp_dir = GetTmpDir(file_ops, login, queue.id_queue, "out");
        QmDirFd work(tmp_dir);
        work.UnlinkAllFiles();
        for (const std::string& name : pass.candidates) {
            if (worker->GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
            SendQueuedFile(file_ops, conn, worker, sock, login, queue, out, out_dir, work, name);
        }
    });
}

void QmFgExchange::RecvFilePair(QmErr& err, QmFile& file_ops, QmFgConn& conn, QmThread* worker, int sock,
                                std::string login, std::vector<QmQueue>& queues) {
    QmRecvFile sign;
    QmRecvFile data;
    std::string queue_id;
    std::string rcp_path;
    // The pair's files stay with the receivers that wrote them until the
    // pair is settled, and the receipt with the work folder it was written
    // into: each goes as the file written, never as whatever its name holds.
    PairFiles files{conn.m_sign_receiver, conn.m_block_receiver, {}, {}};
    auto clean = [&] { files.Drop(); };
    try {
        RecvFile2(file_ops, conn, worker, sock, login, queue_id, sign, FG_MAX_SIGN_LEN, false, &queues,
                  &files.sign);
        RecvFile2(file_ops, conn, worker, sock, login, queue_id, data, 0, true, &queues, &files.data);
    } catch (...) {
        clean();
        throw;
    }

    // Both files are in; the code that lets the sender drop the pair waits
    // until the pair is delivered or in the error folder.
    bool delivered = false;
    try {
        QmLadder("QmFgExchange::RecvFilePair", [&] {
            const bool is_receipt = QmFile::IsFileExt(data.m_name, ".rcp", false);
            std::vector<uint8_t> hash;
            if (!Config().tls_turn_off) {
                conn.m_krsec.VerifyFileDetached(data.m_path, sign.m_path,
                                                static_cast<uint32_t>(Config().file_buf_len) * 1024, hash);
            }
            // The queue is known before any folder is made for it.
            QmQueue* queue = FindQueue(queues, queue_id);
            if (queue == nullptr) {
                err.mess_2 = "Ошибка поиска параметров очереди в конфигурации по идентификатору";
                err.func_2 = "FindQueue";
                err.opt_param = fg_printable(queue_id);
                throw err;
            }
            CopyFileToArchiveOrError(file_ops, data.m_path, sign.m_path, login, queue_id, false, true);
            const uint64_t sign_size = static_cast<uint64_t>(file_ops.SizeFile(sign.m_path));
            if (is_receipt) {
                if (!queue->save_ticket) {
                    delivered = true;
                    Report(*this, "Файл квитанции не сохранен", data.m_name, login, queue_id, data.m_size);
                    return;
                }
                QmDelivered stored = fg_deliver_file(data.m_path, queue->ticket_dir, data.m_name, "ADD_NUM",
                                                     queue->out_ticket_sign ? sign.m_path : "", false, 0);
                delivered = true;
                Report(*this, "Получен файл квитанции", stored.Path(), login, queue_id, data.m_size);
                if (stored.with_sign) {
                    Report(*this, "Получен файл подписи квитанции", stored.Path() + ".p7d", login, queue_id,
                           sign_size);
                }
                return;
            }
            // The receipt is written before the delivery, so that a data
            // file is delivered together with its receipt or not at all.
            if (Config().use_ticket) {
                std::string text;
                write_file_ticket(Config().ticket_type, data.m_name, data.m_size, hash, text);
                rcp_path = data.m_path + ".rcp";
                QmErr werr;
                werr.mess_1 = "Ошибка функции записи данных в файл";
                werr.func_1 = "WriteFile";
                files.work = QmDirFd(QmFile::GetDirFromFile(data.m_path));
                qm_write_into(werr, files.work, data.m_name + ".rcp", text.data(), text.size(),
                              S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH);
                files.TakeReceipt(data.m_name + ".rcp");
            }
            QmDelivered stored = fg_deliver_file(data.m_path, queue->in_dir, data.m_name, Config().mode_same_file,
                                                 queue->out_sign ? sign.m_path : "", true, data.m_size);
            if (Config().use_ticket) {
                try {
                    fg_deliver_file(rcp_path, queue->out_dir, data.m_name + ".rcp", "ADD_NUM", "", false, 0);
                } catch (...) {
                    fg_undeliver(stored);
                    throw;
                }
            }
            delivered = true;
            Report(*this, "Получен файл данных", stored.Path(), login, queue_id, data.m_size);
            if (stored.with_sign) {
                Report(*this, "Получен файл подписи", stored.Path() + ".p7d", login, queue_id, sign_size);
            }
        });
    } catch (const QmErr& e) {
        bool settled = delivered;
        // A queue this side does not know gets no error folder either: its
        // pair stays with the sender.
        if (!delivered && FindQueue(queues, queue_id) != nullptr && Config().use_error_in &&
            !Config().catalog_error_in.empty()) {
            try {
                CopyFileToArchiveOrError(file_ops, data.m_path, sign.m_path, login, queue_id, true, false, true);
                settled = true;
            } catch (...) {
                // The pair then stays with the sender.
            }
        }
        clean();
        try {
            qm_block_answer(QmBlockLink{conn.m_socket, conn.m_krsec, nullptr, sock, true}, settled ? 0 : 1);
        } catch (...) {
            // The first failure is the one to tell.
            throw e;
        }
        if (settled) throw;
        // Not settled: the sender keeps the pair and goes on, and so does
        // this side.
        SayRefusedPair(e, FgPairId{login, queue_id, data.m_name});
        return;
    } catch (...) {
        clean();
        throw;
    }
    clean();
    qm_block_answer(QmBlockLink{conn.m_socket, conn.m_krsec, nullptr, sock, true}, 0);
    SayTakenPair(FgPairId{login, queue_id, data.m_name});
}

namespace {

void WriteNotes(const std::vector<FgRefusalNote>& notes) {
    for (const FgRefusalNote& note : notes) fg_write_refusal_note(note);
}

}  // namespace

void QmFgExchange::SayRefusedPair(const QmErr& e, const FgPairId& pair) {
    // What tells one cause from another: the failure's texts and step, not
    // its names of files, which differ from one offer to the next.
    const std::string key = e.mess_1 + "\n" + e.mess_2 + "\n" + e.func_1 + "\n" + e.func_2 + "\n" +
                            std::to_string(e.err_code);
    std::string words = e.mess_2.empty() ? e.mess_1 : e.mess_1 + ": " + e.mess_2;
    if (!e.err_description.empty()) words += " (" + e.err_description + ")";
    std::vector<FgRefusalNote> notes;
    const bool in_full = m_refusals.Refused(pair, key, words, fg_pause_now(), notes);
    WriteNotes(notes);
    if (!in_full) return;
    QmErr err;
    err.mess_1 = "Ошибка приема пары файлов";
    err.func_1 = "RecvFilePair";
    err.mess_2 = "Пара файлов не доставлена и не помещена в каталог ошибок: она остается у отправителя и будет "
                 "предложена снова";
    err.func_2 = "!settled";
    err.str_param = fg_printable(pair.name);
    err.opt_param = fg_printable(pair.queue);
    err.ext_param = fg_printable(pair.login);
    err.ext_2_param = "Следующие отказы в приеме этой пары по той же причине записываются одной записью с их "
                      "числом: при смене причины, при приеме пары, не реже раза в минуту и при завершении "
                      "соединения";
    err.Nest(e);
    LogFileGlobal.PrintErrInLogFile(err);
}

void QmFgExchange::SayTakenPair(const FgPairId& pair) {
    std::vector<FgRefusalNote> notes;
    m_refusals.Taken(pair, notes);
    WriteNotes(notes);
}

void QmFgExchange::AwaitPair(QmFgConn& conn, QmThread* worker, int sock) {
    QmSocket& s = conn.m_socket;
    // The wait looks at its hook after each slice of a second.
    s.SetStepHook([this](bool) -> int32_t {
        try {
            std::vector<FgRefusalNote> notes;
            m_refusals.Due(fg_pause_now(), notes);
            WriteNotes(notes);
        } catch (...) {
            // A record that cannot be written ends no wait.
        }
        return 0;
    });
    try {
        s.RecvIdleWait(sock, &worker->m_signal_stop);
    } catch (...) {
        s.SetStepHook(nullptr);
        throw;
    }
    s.SetStepHook(nullptr);
}

void QmFgExchange::RefusalsFlush() noexcept {
    try {
        std::vector<FgRefusalNote> notes;
        m_refusals.Flush(notes);
        WriteNotes(notes);
    } catch (...) {
    }
}
