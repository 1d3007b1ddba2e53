// The relay pump: one direction object each way and the TLS leg between
// them, moving bytes without a wait on either side.

#include <linux/sockios.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "qm_krsec.h"
#include "qm_socket.h"
#include "core/listener.h"
#include "core/qm_thread.h"
#include "qm_tls_leg.h"
#include "relay/relay_pump.h"

namespace {

// Bytes on their way to one side that the side has not taken yet. Reading
// from the opposite side stops while kPendingRoom or more wait here, so a
// direction holds at most that plus one read's worth (back-pressure).
constexpr size_t kPendingRoom = 64 * 1024;
// One read of a side. A relay pays a poll, a receive and a send for every
// read, each a system call dearer than copying the bytes; about 64 KiB at a
// time (four TLS records one way) costs a quarter of what single records
// did, and more does not pay for its memory.
// What one read of the plain side becomes, its records sealed (60 KiB and
// some hundred bytes at most), stays below what TCP hands to the network
// as one piece (64 KiB less the headers, cut to whole segments: 65,160
// bytes at MTU 1500, 62,636 at MTU 9000, one segment on loopback), so it
// leaves in one burst. Four full records (65,624 bytes) do not: their
// short remainder follows on its own, after a pause when the kernel paces
// its sends; the peer acknowledges a lone last segment only with its next
// data, and a congestion control that measures the path by its
// acknowledgements (BBR) takes that for the path's bandwidth: the next
// answer on the connection then leaves at a few Mbit/s for 20 to 60 ms.
constexpr size_t kPlainRead = 60 * 1024;
constexpr size_t kTlsRead = 64 * 1024;
// Reads toward the TLS peer are kept apart for a cut's count (Direction::
// sealed) in spans of about this many bytes at least: a side that writes
// a byte at a time costs no more bookkeeping than one that fills its reads.
constexpr uint64_t kSealedSpan = 16 * 1024;
// Spans are dropped once the side's kernel has them acknowledged, looked at
// when this many more have gathered: one query of the kernel per such
// batch, not one per send.
constexpr size_t kSealedLook = 32;

struct Pending {
    std::vector<uint8_t> buf;
    size_t off = 0;
    time_t since = 0;  // when the side last took bytes, or the first wait began

    size_t Size() const { return buf.size() - off; }
    bool HasRoom() const { return Size() < kPendingRoom; }
    // Moves the rest to the front before bytes are added behind it.
    void Compact() {
        if (off == 0) return;
        if (off == buf.size()) {
            buf.clear();
        } else {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
        }
        off = 0;
    }
    void Append(const uint8_t* data, size_t len) {
        Compact();
        buf.insert(buf.end(), data, data + len);
    }
};

// One direction of a relay: the side it reads, the side it writes, what it
// read that the other side has not taken yet, and how its reading side
// stands.
struct Direction {
    int from;
    int to;
    Pending pending;
    // `from` has ended its stream (an orderly close or half-close, a reset,
    // a failed connect): nothing more comes from it.
    bool closed = false;
    // ... by a reset or a failure: the connection is gone both ways.
    bool reset = false;
    // The end has been queued behind what `from` sent (the TLS close notice
    // where the direction goes to the TLS peer).
    bool end_queued = false;
    // The end has been passed on: `to`'s write side is shut.
    bool ended = false;
    // The end waits for `to`'s connect to finish: a shutdown of a socket
    // still connecting would abort the connect.
    bool end_waits = false;
    // The poll has reported `from`'s hang-up: polling it again would return
    // at once, so it is read as soon as there is room, without a poll.
    bool hup = false;
    // A send found `to` gone (reset, or its connect failed): the same as a
    // reset of the direction that reads it.
    bool to_gone = false;

    // Toward the TLS peer the bytes held are records, not the plaintext the
    // sides count: each span of them keeps the plaintext it carries, by
    // where it lies in the direction's stream, until the side's kernel has
    // it acknowledged, so that a cut counts what it left undelivered as the
    // sides count bytes. Records of the session's own (a reply, the close
    // notice) carry none. Kept where `sealing` only.
    struct Sealed {
        uint64_t begin;
        uint64_t end;
        uint64_t plain;
    };
    bool sealing = false;
    std::deque<Sealed> sealed;
    uint64_t queued = 0;  // the bytes ever queued for `to`
    uint64_t taken = 0;   // the bytes `to`'s socket ever took
    size_t look_at = kSealedLook;

    Direction(int from_sock, int to_sock, size_t reserve) : from(from_sock), to(to_sock) { pending.buf.reserve(reserve); }

    // Queues len bytes for `to`.
    void Queue(const uint8_t* data, size_t len) {
        pending.Append(data, len);
        queued += len;
    }
    // What was queued since the stream position begin carries plain bytes
    // of `from`'s stream.
    void Carries(uint64_t begin, uint64_t plain) {
        if (!sealing || plain == 0 || begin == queued) return;
        if (!sealed.empty() && sealed.back().end == begin && sealed.back().end - sealed.back().begin < kSealedSpan) {
            sealed.back().end = queued;
            sealed.back().plain += plain;
        } else {
            sealed.push_back({begin, queued, plain});
        }
    }

    // The plain bytes queued for `to` that it has not got: those the
    // relay still holds, and those its kernel holds unacknowledged (outq
    // of them, as queued). A span partly gone counts in proportion.
    uint64_t Undelivered(uint64_t outq) const {
        if (!sealing) return pending.Size() + outq;
        const uint64_t got = taken - std::min(outq, taken);
        uint64_t n = 0;
        for (const Sealed& s : sealed) {
            if (s.end <= got) continue;
            n += s.begin >= got ? s.plain : s.plain * (s.end - got) / (s.end - s.begin);
        }
        return n;
    }

    // Sends what `to` takes now; true when it took anything. Nothing is held
    // back for what may follow (MSG_MORE): a short last piece kept for a
    // later send goes out alone when none comes, the lone segment whose
    // acknowledgement the peer delays (see kPlainRead).
    bool Flush(QmSocket& sct) {
        if (pending.Size() == 0 || to_gone) return false;
        uint64_t n = 0;
        try {
            n = sct.SendNoWait(to, pending.buf.data() + pending.off, pending.Size());
        } catch (const QmExit& e) {
            if (e.GetCode() != QMSK_EXIT_CLOSE_CONNECT) throw;
            to_gone = true;
            return false;
        }
        pending.off += n;
        taken += n;
        if (pending.Size() == 0) pending.Compact();
        if (n > 0) pending.since = QmNow();
        if (sealed.size() > look_at) Forget();
        return n > 0;
    }

    // Drops the spans `to` has acknowledged.
    void Forget() {
        int outq = 0;
        if (ioctl(to, SIOCOUTQ, &outq) != 0 || outq < 0) outq = 0;
        const uint64_t got = taken - std::min<uint64_t>(static_cast<uint64_t>(outq), taken);
        while (!sealed.empty() && sealed.front().end <= got) sealed.pop_front();
        look_at = sealed.size() + kSealedLook;
    }

    // The end of a relay: `to` gets every byte still on its way, as long as
    // it keeps taking them (a side that takes nothing for the output
    // timeout, or the stop request, ends the wait).
    void FlushAll(QmSocket& sct, QmThread& record) {
        pending.since = QmNow();
        while (pending.Size() > 0 && !to_gone) {
            if (Flush(sct)) continue;
            if (record.GetSignalStop()) return;
            // The clock counts whole seconds: past the timeout, not at it,
            // so that the wait is never cut short of it.
            time_t idle = QmNow() - pending.since;
            if (idle > static_cast<time_t>(sct.m_output_timeout)) return;
            uint32_t step = std::min(sct.m_input_timeout, sct.m_output_timeout);
            pollfd w{to, POLLOUT, 0};
            int r = sct.PollStep(&w, 1, std::max<uint32_t>(step, 1));
            if (r > 0 && (w.revents & (POLLERR | POLLHUP)) != 0 && (w.revents & POLLOUT) == 0) return;
        }
    }

    // Passes the end of `from`'s stream on, once every byte read before it
    // has gone: `to` reads the end of its stream and may go on sending. Not
    // before `to` is connected (then its poll for room says when); false
    // when `to` turned out gone (reset, or its connect failed). From here on
    // a close of `to` ends its stream in order: its stream is whole.
    bool PassEnd() {
        tcp_info info{};
        socklen_t len = sizeof(info);
        if (getsockopt(to, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) {
            end_waits = false;
            return false;
        }
        end_waits = info.tcpi_state == TCP_SYN_SENT;
        if (end_waits) return true;
        QmSetResetOnClose(to, false);
        shutdown(to, SHUT_WR);
        ended = true;
        return true;
    }

    // One read of `from` into buf: the bytes read, 0 when the side has
    // ended its stream (an orderly close or half-close, a reset, or a failed
    // connect that the poll reported as a hang-up; `reset` tells the last
    // two), -1 when nothing is there yet.
    int64_t Read(QmSocket& sct, uint8_t* buf, size_t len) {
        int64_t got = 0;
        try {
            got = sct.RecvNoWait(from, buf, len, &reset);
        } catch (const QmErr&) {
            // A side the poll saw hang up is gone, whatever its last error.
            if (!hup) throw;
            reset = true;
            return 0;
        }
        if (got == QMSK_STEP_EMPTY) return hup ? 0 : -1;
        // An end of the stream that a reset followed reads as an end; the
        // socket's error tells the two apart.
        if (got == 0 && !reset) {
            int err = 0;
            socklen_t len = sizeof(err);
            reset = getsockopt(from, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
        }
        return got;
    }
};

// What a pass polls a socket for: reading where its direction reads it,
// writing where the other has bytes (or its end) for it. A socket is polled
// with nothing asked too, so that a reset shows while its direction is full
// or after its stream ended; only one whose hang-up was seen is left out,
// since a poll of it would report the hang-up again at once.
pollfd Watch(int sock, bool read, bool write, bool hup) {
    short events = static_cast<short>((read && !hup ? POLLIN : 0) | (write ? POLLOUT : 0));
    if (events == 0 && hup) return {-1, 0, 0};
    return {sock, events, 0};
}

// The relay after its connection is set up: the plain side and the TLS peer,
// one direction each way, and the TLS leg between them. Neither direction
// waits on the other: sends never block, each direction keeps what its side
// has not taken yet, a side with bytes pending is polled for room, and the
// side opposite a full direction is not read until it drains. The stop
// request and the idle limit are looked at between polls, at least once per
// input timeout: a side that stops reading holds its direction back (no
// input comes from the other side meanwhile, so the idle limit runs), it
// does not end the relay by itself.
// A side that ends its stream in order ends one direction only: once what
// came from it is on its way, the end is passed on (the TLS close notice,
// then a half-close of the socket; a half-close alone toward a plain side),
// and the other direction goes on until its side ends too. Every other end
// (the stop request, the idle limit, a side reset or gone, a failure, the
// TLS peer's TCP end without its close notice) ends the relay, and each side
// whose stream was not ended in order is cut (Finish). While the relay
// lives, a close of either socket resets its connection (a process killed
// outright ends no stream in order); only an end passed on in order lifts
// that for its side. The buffers live for the whole connection.
class Relay {
public:
    Relay(QmSocket& sct, QmKrsec& krsec, QmThread& record, bool accepted_is_tls,
          const std::function<void(const RelayCut&)>& on_cut)
        : m_sct(sct),
          m_record(record),
          m_on_cut(on_cut),
          m_tls(sct, krsec),
          m_up(accepted_is_tls ? sct.GetSendSock() : sct.GetRecvSock(),
               accepted_is_tls ? sct.GetRecvSock() : sct.GetSendSock(), kPendingRoom + kPlainRead + 1024),
          m_down(m_up.to, m_up.from, kPendingRoom + 2 * kTlsRead),
          m_plain_up(!accepted_is_tls),
          m_plain_accepted(!accepted_is_tls),
          m_raw(new uint8_t[std::max(kPlainRead, kTlsRead)]) {
        m_up.sealing = true;
        QmSetResetOnClose(m_up.from, true);
        QmSetResetOnClose(m_up.to, true);
    }
    // Whatever way the relay left (a failure on the way out included), a
    // side whose stream it did not end in order is reset, never closed in
    // order; a reset of one already reset changes nothing.
    ~Relay() {
        if (!m_down.ended) QmResetConnection(m_down.to);
        if (!m_up.ended) QmResetConnection(m_up.to);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void Run() {
        try {
            Pump();
        } catch (const QmExit& e) {
            // A limit or the stop request: what the sides still take goes
            // (without a wait at the stop request), then the sides are cut.
            const bool stop = m_record.GetSignalStop() || e.GetCode() == QMSK_EXIT_SIGNAL;
            FinishQuietly({stop                                          ? RelayCut::Cause::kStop
                           : e.GetCode() == QMSK_EXIT_LIMIT_INACTIVE ? RelayCut::Cause::kIdleLimit
                                                                     : RelayCut::Cause::kFailure});
            throw;
        } catch (...) {
            // A failure: what was taken is still delivered, then the sides
            // learn of it by a reset.
            FinishQuietly({RelayCut::Cause::kFailure});
            throw;
        }
    }

private:
    // Why the relay ends, where it is not both streams ended in order.
    struct Why {
        RelayCut::Cause cause;
        bool by_plain = false;  // kReset, kNoCloseNotify: the plain side caused it
    };

    // Moves bytes both ways until both streams have ended in order, a side
    // is gone, or the TLS peer's stream ended without its close notice;
    // then finishes.
    void Pump() {
        m_sct.ClearBeginTimeForInactive();
        m_up.pending.since = m_down.pending.since = QmNow();
        for (;;) {
            if (m_record.GetSignalStop()) throw QmExit(QMSK_EXIT_SIGNAL);
            if (m_tls.Holds() && m_down.pending.HasRoom()) FromTls(nullptr, 0);
            Deliver();
            m_up.Flush(m_sct);
            SeeGone();
            // A side reset: its end is no end of a stream to pass on.
            if (!m_up.reset && !m_down.reset) PassEnds();
            SeeGone();
            if (m_up.reset || m_down.reset) {
                Finish(Why{RelayCut::Cause::kReset, m_up.reset});
                return;
            }
            if (PeerEndedWithoutNotice()) {
                Finish(Why{RelayCut::Cause::kNoCloseNotify, false});
                return;
            }
            if (m_up.ended && m_down.ended) {
                Finish(std::nullopt);
                return;
            }
            Step();
        }
    }

    // A send that found a side gone is a reset of the direction reading it.
    void SeeGone() {
        if (m_up.to_gone) m_down.reset = true;
        if (m_down.to_gone) m_up.reset = true;
    }

    // The plain side ended its stream in order: its TCP end, no reset.
    bool PlainEnded() const { return m_up.closed && !m_up.reset; }
    // The TLS peer ended its stream in order: its close notice came (what
    // follows it, a TCP end or a reset, changes nothing: nothing can come
    // after the notice); with TLS off, its TCP end.
    bool PeerEnded() const { return m_tls.On() ? m_tls.PeerClosed() : m_down.closed && !m_down.reset; }
    // The TLS peer's socket ended, without its close notice, and the
    // session has handed out every whole record it held: what anyone on the
    // path can forge, and what a peer killed outright leaves.
    bool PeerEndedWithoutNotice() const {
        return m_tls.On() && m_down.closed && !m_down.reset && !m_tls.PeerClosed() && !m_tls.Holds();
    }

    // Each direction whose side has ended its stream in order passes the
    // end on behind what it carried.
    void PassEnds() {
        if (PlainEnded() && !m_up.end_queued) {
            m_up.end_queued = true;
            m_tls.EndWrite([this](const uint8_t* records, size_t n) { m_up.Queue(records, n); });
            m_up.Flush(m_sct);
        }
        // A side found gone while its end was passed on is the same as a
        // reset of the direction that reads it.
        if (m_up.end_queued && !m_up.ended && m_up.pending.Size() == 0 && !m_up.PassEnd()) m_down.reset = true;
        if (PeerEnded() && !m_down.ended && m_down.pending.Size() == 0 && !m_down.PassEnd()) m_up.reset = true;
    }

    // One pass: the wait for either side, then what they have.
    void Step() {
        // The socket is read only once the session has handed out what it
        // holds: that keeps the session's own buffer to one piece.
        const bool read_tls = m_down.pending.HasRoom() && !m_tls.Holds() && !m_down.closed && !m_tls.PeerClosed();
        const bool read_plain = m_up.pending.HasRoom() && !m_up.closed;
        const bool ready_now = (m_tls.Holds() && m_down.pending.HasRoom()) || (m_down.hup && read_tls) ||
                               (m_up.hup && read_plain);
        // fds[0] is the TLS peer (read by down, written by up), fds[1] the
        // plain side.
        pollfd fds[2] = {Watch(m_down.from, read_tls, m_up.pending.Size() > 0 || m_up.end_waits, m_down.hup),
                         Watch(m_up.from, read_plain, m_down.pending.Size() > 0 || m_down.end_waits || !m_plain_up,
                               m_up.hup)};
        if (!ready_now) m_sct.TestLimitInactive();
        // A slice at most: the stop request is looked at between.
        int n = Poll(fds, ready_now);
        if (n == 0 && !ready_now) return;
        if ((fds[1].revents & POLLOUT) != 0 && (fds[1].revents & (POLLERR | POLLHUP)) == 0) m_plain_up = true;
        SeeHangUp(m_down, fds[0].revents, m_down.closed || m_tls.PeerClosed());
        SeeHangUp(m_up, fds[1].revents, m_up.closed);
        const bool tls_in = ((fds[0].revents & POLLIN) != 0 || m_down.hup) && read_tls;
        const bool plain_in = ((fds[1].revents & POLLIN) != 0 || m_up.hup) && read_plain;
        if (tls_in || plain_in) m_sct.ClearBeginTimeForInactive();
        if (plain_in) ReadPlain();
        if (tls_in) ReadTls();
    }

    // A hang-up or an error the poll reported on the socket dir reads. Once
    // its stream has ended there is nothing more to read: an error is a
    // reset, which ends the relay; a hang-up alone is both ends shut in
    // order.
    static void SeeHangUp(Direction& dir, short revents, bool read_ended) {
        if ((revents & (POLLHUP | POLLERR)) == 0) return;
        dir.hup = true;
        if (read_ended && (revents & POLLERR) != 0) dir.reset = true;
    }

    // Sealed at once: full records, the last one with the rest.
    void ReadPlain() {
        int64_t got = m_up.Read(m_sct, m_raw.get(), kPlainRead);
        if (got == 0) {
            m_up.closed = true;
        } else if (got > 0) {
            m_plain_up = true;
            const uint64_t begin = m_up.queued;
            m_tls.Seal(m_raw.get(), static_cast<size_t>(got),
                       [this](const uint8_t* records, size_t len) { m_up.Queue(records, len); });
            m_up.Carries(begin, static_cast<uint64_t>(got));
            m_record.m_send_bytes += static_cast<uint64_t>(got);
        }
    }

    void ReadTls() {
        int64_t got = m_down.Read(m_sct, m_raw.get(), kTlsRead);
        if (got == 0) {
            // The socket ended; records the session still holds go out
            // before the end is looked at.
            m_down.closed = true;
        } else if (got > 0) {
            FromTls(m_raw.get(), static_cast<size_t>(got));
        }
    }

    // The wait of one pass.
    int Poll(pollfd* fds, bool ready_now) {
        const uint32_t wait = ready_now ? 0 : std::max<uint32_t>(m_sct.m_input_timeout, 1);
        return m_sct.PollStep(fds, 2, wait);
    }

    // Bytes from the TLS peer (none: what the session still holds) through
    // the session to the plain side's direction.
    void FromTls(const uint8_t* in, size_t len) {
        m_down.pending.Compact();
        m_tls.Feed(in, len, m_down.pending.buf);
        // A session that has messages of its own to answer (a key update)
        // gets them out with the next send, unless its own end went out.
        if (!m_up.end_queued && m_tls.NeedsReply()) {
            m_tls.Reply([this](const uint8_t* records, size_t n) { m_up.Queue(records, n); });
        }
    }

    // What the plain side takes now, counted as received.
    void Deliver() {
        size_t before = m_down.pending.Size();
        // A send goes through only on a connection that is up.
        if (m_down.Flush(m_sct)) m_plain_up = true;
        m_record.m_recv_bytes += before - m_down.pending.Size();
    }

    void FinishQuietly(const Why& why) {
        try {
            Finish(why);
        } catch (...) {
        }
    }

    // Ends the relay (why: none where both streams ended in order). Each
    // side's stream ends in order where it was ended so already, or where
    // the side it is carried from ended its own in order and every byte of
    // it reaches the side now (EndStream); every other side still there is
    // cut. Every side gets what the relay took for it first: the relay
    // waits while the side takes bytes, at most the output timeout without
    // progress, and at the stop request for nothing. Then each side's socket
    // waits until the side has acknowledged what it was sent (a close with
    // input unread would reset the connection and drop what the peer has
    // not yet taken), and a cut side is reset. Every session that did not
    // end in order both ways has its record: why, and what each cut side
    // missed.
    void Finish(const std::optional<Why>& why) {
        const bool wait = !m_record.GetSignalStop();
        DrainSession();
        RelayCut cut;
        RelayCut::Side& plain = m_plain_accepted ? cut.accepted : cut.connected;
        RelayCut::Side& peer = m_plain_accepted ? cut.connected : cut.accepted;
        const bool plain_clean = !m_up.reset && EndStream(m_down, PeerEnded(), wait, plain);
        const bool peer_clean = !m_down.reset && EndStream(m_up, PlainEnded(), wait, peer);
        SeeGone();
        const auto stop = [this] { return m_record.GetSignalStop(); };
        // The side, the direction toward it, whether it is still there, and
        // whether its stream ended in order.
        const std::tuple<RelayCut::Side*, Direction*, bool, bool> sides[] = {
            {&plain, &m_down, !m_up.reset, plain_clean}, {&peer, &m_up, !m_down.reset, peer_clean}};
        for (auto [side, dir, there, clean] : sides) {
            side->cut = there && !clean && !dir->to_gone;
            if (!there) continue;
            if (wait) m_sct.AwaitDelivered(dir->to, stop, false);
            if (clean) continue;
            // What it missed once it had its chance to take it all.
            Missed(*dir, *side);
            QmResetConnection(dir->to);
        }
        if (why && m_on_cut) {
            cut.cause = why->cause;
            cut.by_accepted = why->by_plain == m_plain_accepted;
            // A record that cannot be written ends nothing.
            try {
                m_on_cut(cut);
            } catch (...) {
            }
        }
    }

    // The records the session still holds, as plaintext for the plain side.
    void DrainSession() {
        if (!m_tls.Working()) return;
        try {
            while (m_tls.Holds() && !m_tls.PeerClosed()) FromTls(nullptr, 0);
        } catch (const QmErr&) {
        }
    }

    // Ends the stream toward dir's side: true where it ends in order (its
    // end passed on already, or passed now: from_ended, and every byte the
    // relay took for the side has gone to its socket). Else the side is to
    // be cut once it has had what the relay took for it; side says whether
    // it took nothing in the wait.
    bool EndStream(Direction& dir, bool from_ended, bool wait, RelayCut::Side& side) {
        if (dir.ended) return true;
        if (from_ended && &dir == &m_up && !dir.end_queued) {
            dir.end_queued = true;
            m_tls.EndWrite([this](const uint8_t* records, size_t n) { m_up.Queue(records, n); });
        }
        const size_t before = dir.pending.Size();
        try {
            if (wait) dir.FlushAll(m_sct, m_record); else dir.Flush(m_sct);
        } catch (const QmExit&) {
            // The stop request cut the wait short: what went, went.
        }
        if (&dir == &m_down) m_record.m_recv_bytes += before - dir.pending.Size();
        if (from_ended && dir.pending.Size() == 0 && !dir.to_gone && dir.PassEnd() && dir.ended) return true;
        side.took_nothing = wait && dir.pending.Size() > 0 && !dir.to_gone && !m_record.GetSignalStop();
        return false;
    }

    // What dir's side missed: the bytes the relay took for it and it never
    // got, and those of the other side still unread at the relay while its
    // stream may still bring them.
    static void Missed(const Direction& dir, RelayCut::Side& side) {
        int unread = 0;
        if (dir.closed || ioctl(dir.from, FIONREAD, &unread) != 0 || unread < 0) unread = 0;
        int outq = 0;
        if (ioctl(dir.to, SIOCOUTQ, &outq) != 0 || outq < 0) outq = 0;
        side.address = ArkemSockAddrText(dir.to, true);
        // A target still being connected has no peer to ask for.
        if (side.address.empty()) side.address = "соединение не установлено";
        side.undelivered = dir.Undelivered(static_cast<uint64_t>(outq));
        side.unread = static_cast<uint64_t>(unread);
    }

    QmSocket& m_sct;
    QmThread& m_record;
    const std::function<void(const RelayCut&)>& m_on_cut;
    QmTlsLeg m_tls;
    Direction m_up;    // plain side to TLS peer: records (plain bytes with TLS off)
    Direction m_down;  // TLS peer to plain side: plaintext
    // The plain side's connection has been up: a target the server relay
    // dials may still be connecting when the relay starts (its socket is
    // polled for room until the connect ends).
    bool m_plain_up;
    // The plain side is the one the relay accepted (the client relay).
    bool m_plain_accepted;
    // One read of either side; never zero-filled: a relay is set up per
    // connection, and only what a read wrote is used.
    std::unique_ptr<uint8_t[]> m_raw;
};

}  // namespace

void RelayConnection(QmSocket& sct, QmKrsec& krsec, QmThread& record, bool accepted_is_tls,
                     const std::function<void(const RelayCut&)>& on_cut) {
    Relay(sct, krsec, record, accepted_is_tls, on_cut).Run();
}
