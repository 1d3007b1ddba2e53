// Packets handed to the host's IP layer in batches (QmSocket::SendIpMany):
// the packets that fit and the fragments of those cut for their path go
// out in their order, in as few sendmmsg calls as the kernel takes them in,
// so that a packet cut into fragments costs what as many packets that fit
// cost. A fragment is a header of its own, kept beside the batch's messages,
// and slices of its packet's payload sent from where the packet lies:
// nothing is copied and nothing allocated per packet. Fragments of one
// datagram that come in a row (a far gateway gets those a host cut for a
// path of 1500 bytes) are cut together, as the datagram itself would be cut
// for the smaller path: a piece of each is not left over, and they make no
// more messages than packets that fit of the same bytes. A packet that may
// not be fragmented and is too big for its path is handed back before its
// batch goes, and breaks none.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qm_err.h"
#include "qm_socket.h"
#include "socket_raw_parts.h"

namespace {

using rawparts::Answerable;
using rawparts::Cuttable;
using rawparts::DestinationOf;
using rawparts::DontFragment;
using rawparts::HeaderLen;
using rawparts::IsPacketRefusal;
using rawparts::kFragmentMtu;
using rawparts::kLeastMtu;
using rawparts::SourceOf;

// The messages of one sendmmsg at most.
constexpr size_t kBatch = 64;
// The pieces of one message at most: a fragment's header and the slices of
// the packets its payload comes from. A packet joins a run only after one
// that carries a quarter of a fragment's payload at least, so that no
// fragment takes slices of more than five.
constexpr size_t kMaxIov = 8;
constexpr size_t kLeastShare = 4;

// Packets looked at and not yet wholly sent: one whole (mtu 0), or a run of
// span packets (one, or fragments of a datagram that follow each other) cut
// together for a path of mtu bytes into count fragments, those from next on
// still to go.
struct Pending {
    size_t index = 0;
    size_t span = 1;
    size_t mtu = 0;
    // Where cut: the payload bytes of the run, and whether more of its
    // datagram follows its last packet.
    size_t payload = 0;
    bool more = false;
    size_t count = 1;
    size_t next = 0;
    size_t Left() const { return count - next; }
};

// The packets of one call in their order: those looked at wait in pending
// (no more than the messages of one batch), and each round sends the
// messages they make, up to a batch, in one call.
class IpBatch {
public:
    IpBatch(QmSocket& s, int sock, const QmSocket::IpPiece* packets, size_t n, const QmSocket::IpRefused& refused,
            QmMtuBook* book)
        : m_s(s), m_sock(sock), m_packets(packets), m_n(n), m_refused(refused), m_book(book) {}
    IpBatch(const IpBatch&) = delete;
    IpBatch& operator=(const IpBatch&) = delete;

    // Every packet, in order.
    void Run();
    // The first packet alone, cut for a path of mtu bytes (Cuttable).
    void RunCut(size_t mtu) {
        Cut(m_pending[0], mtu);
        m_count = 1;
        m_next = 1;
        Run();
    }

private:
    // Packets from m_next on join pending while they make less than a batch.
    void TopUp();
    // Whether the packet of item, looked at with the book, is handed back
    // (too big, may not be fragmented); one that may is cut for its path.
    bool TakenOut(Pending& item);
    void Cut(Pending& item, size_t mtu) const;
    // The packets from m_next on that carry on the datagram of the cut item
    // join its run.
    void Extend(Pending& item);
    // The messages of the next batch, from pending: their number.
    size_t Fill();
    // The fragments of item from its next on, as messages from k on, up to
    // a batch: the messages after them.
    size_t FillCut(const Pending& item, size_t k);
    size_t PayloadOf(size_t index) const { return m_packets[index].len - HeaderLen(m_packets[index].data); }
    void Message(size_t k, const QmSocket::IpPiece& p, size_t pieces);
    // The kernel took the first sent messages of the batch.
    void Sent(size_t sent);
    // It refused the first, with error e.
    void Refused(int e);
    void RefusedFragment(int e);
    void RefusedWhole(int e);
    // A packet that may be fragmented and that the host found too big: its
    // fragments take its place; false where its header does not allow it.
    bool CutAfterRefusal(Pending& item);
    // What the book learned looked at anew for the packets pending from
    // first on that none of has gone yet.
    void Relook(size_t first);
    void Drop(size_t first_items);
    QmErr SendError() const;

    QmSocket& m_s;
    const int m_sock;
    const QmSocket::IpPiece* const m_packets;
    const size_t m_n;
    const QmSocket::IpRefused& m_refused;
    QmMtuBook* const m_book;

    size_t m_next = 0;
    Pending m_pending[kBatch];
    size_t m_count = 0;

    struct mmsghdr m_msgs[kBatch];
    struct iovec m_iov[kBatch][kMaxIov];
    struct sockaddr_in m_dst[kBatch];
    // The header of each message that is a fragment.
    uint8_t m_head[kBatch][rawparts::kMaxHeader];
    // Each message's length.
    size_t m_len[kBatch];
};

void IpBatch::Run() {
    for (;;) {
        TopUp();
        if (m_count == 0) {
            if (m_next >= m_n) return;
            // A short packet takes the single path, which tells its error.
            m_s.SendIp(m_sock, m_packets[m_next].data, m_packets[m_next].len);
            ++m_next;
            continue;
        }
        const size_t n = Fill();
        const int sent = sendmmsg(m_sock, m_msgs, static_cast<unsigned>(n), 0);
        if (sent > 0) {
            Sent(static_cast<size_t>(sent));
            continue;
        }
        Refused(errno);
    }
}

void IpBatch::TopUp() {
    size_t queued = 0;
    for (size_t i = 0; i < m_count; ++i) queued += m_pending[i].Left();
    while (queued < kBatch && m_count < kBatch && m_next < m_n && m_packets[m_next].len >= 20) {
        Pending item;
        item.index = m_next++;
        if (TakenOut(item)) continue;
        if (item.mtu != 0) Extend(item);
        m_pending[m_count++] = item;
        queued += item.Left();
    }
}

bool IpBatch::TakenOut(Pending& item) {
    if (m_book == nullptr || !m_refused) return false;
    const QmSocket::IpPiece& p = m_packets[item.index];
    const uint32_t to = DestinationOf(p.data);
    const size_t limit = m_book->Limit(to);
    if (limit == 0 || p.len <= limit) return false;
    if (DontFragment(p.data)) {
        m_refused(p, EMSGSIZE, Answerable(p.data, p.len) ? m_book->Answer(SourceOf(p.data), to, p.len) : 0);
        return true;
    }
    // One whose header does not allow a cut goes as it is: the host's
    // refusal then takes the single path, which tells why.
    const size_t mtu = std::min(limit, kFragmentMtu);
    if (Cuttable(p.data, p.len, mtu)) Cut(item, mtu);
    return false;
}

void IpBatch::Cut(Pending& item, size_t mtu) const {
    const uint8_t* first = m_packets[item.index].data;
    if (item.span == 1) {
        item.payload = PayloadOf(item.index);
        item.more = rawparts::MoreFragments(first);
    }
    const size_t header_len = HeaderLen(first);
    item.mtu = mtu;
    item.count = rawparts::FragmentCount(header_len, header_len + item.payload, mtu);
    item.next = 0;
}

void IpBatch::Extend(Pending& item) {
    const size_t least = rawparts::FragmentUnit(HeaderLen(m_packets[item.index].data), item.mtu) / kLeastShare;
    while (m_next < m_n) {
        const QmSocket::IpPiece& last = m_packets[item.index + item.span - 1];
        const QmSocket::IpPiece& p = m_packets[m_next];
        if (PayloadOf(item.index + item.span - 1) < least || !rawparts::FollowsOn(last.data, last.len, p.data, p.len))
            break;
        ++item.span;
        item.payload += PayloadOf(m_next);
        item.more = rawparts::MoreFragments(p.data);
        ++m_next;
    }
    if (item.span > 1) Cut(item, item.mtu);
}

void IpBatch::Message(size_t k, const QmSocket::IpPiece& p, size_t pieces) {
    std::memset(&m_dst[k], 0, sizeof(m_dst[k]));
    m_dst[k].sin_family = AF_INET;
    std::memcpy(&m_dst[k].sin_addr.s_addr, p.data + 16, 4);
    std::memset(&m_msgs[k], 0, sizeof(m_msgs[k]));
    m_msgs[k].msg_hdr.msg_name = &m_dst[k];
    m_msgs[k].msg_hdr.msg_namelen = sizeof(m_dst[k]);
    m_msgs[k].msg_hdr.msg_iov = m_iov[k];
    m_msgs[k].msg_hdr.msg_iovlen = pieces;
    m_len[k] = 0;
    for (size_t i = 0; i < pieces; ++i) m_len[k] += m_iov[k][i].iov_len;
}

size_t IpBatch::Fill() {
    size_t n = 0;
    for (size_t i = 0; i < m_count && n < kBatch; ++i) {
        const Pending& item = m_pending[i];
        if (item.mtu != 0) {
            n = FillCut(item, n);
            continue;
        }
        const QmSocket::IpPiece& p = m_packets[item.index];
        m_iov[n][0].iov_base = const_cast<uint8_t*>(p.data);
        m_iov[n][0].iov_len = p.len;
        Message(n++, p, 1);
    }
    return n;
}

size_t IpBatch::FillCut(const Pending& item, size_t k) {
    const QmSocket::IpPiece& first = m_packets[item.index];
    const size_t header_len = HeaderLen(first.data);
    const size_t unit = rawparts::FragmentUnit(header_len, item.mtu);
    // The packet of the run where the next fragment's payload starts, and
    // the payload of the run before it.
    size_t src = item.index, src_at = 0;
    for (size_t f = item.next; f < item.count && k < kBatch; ++f, ++k) {
        const size_t at = f * unit;
        const size_t size = std::min(unit, item.payload - at);
        rawparts::WriteFragmentHeader(first.data, at, size, f + 1 < item.count || item.more, m_head[k]);
        m_iov[k][0].iov_base = m_head[k];
        m_iov[k][0].iov_len = header_len;
        while (src_at + PayloadOf(src) <= at) src_at += PayloadOf(src++);
        size_t pieces = 1;
        for (size_t s = src, from = at - src_at, left = size; left > 0; ++s, from = 0) {
            const size_t take = std::min(left, PayloadOf(s) - from);
            m_iov[k][pieces].iov_base = const_cast<uint8_t*>(m_packets[s].data + header_len + from);
            m_iov[k][pieces++].iov_len = take;
            left -= take;
        }
        Message(k, first, pieces);
    }
    return k;
}

QmErr IpBatch::SendError() const {
    QmErr err;
    err.mess_1 = "Ошибка отправки данных в сетевое соединение";
    err.func_1 = "SendTo";
    return err;
}

void IpBatch::Sent(size_t sent) {
    for (size_t k = 0; k < sent; ++k) {
        if (m_msgs[k].msg_len == m_len[k]) continue;
        QmErr err = SendError();
        err.num_param = static_cast<int64_t>(m_len[k]);
        err.num_2_param = m_msgs[k].msg_len;
        if (m_iov[k][0].iov_base == m_head[k]) {
            err.mess_2 = "Отпарвлены не все данные фрагмента IP пакета";
            err.func_2 = "((size_t)b_write != fragment.m_size)";
            err.uint32_param = static_cast<uint32_t>(m_len[k]);
        } else {
            err.mess_2 = "Отпарвлены не все данные";
            err.func_2 = "((size_t)bytes_write != len_buf)";
        }
        throw err;
    }
    size_t done = 0;
    for (; done < m_count && m_pending[done].Left() <= sent; ++done) sent -= m_pending[done].Left();
    if (done < m_count) m_pending[done].next += sent;
    Drop(done);
}

void IpBatch::Drop(size_t first_items) {
    std::copy(m_pending + first_items, m_pending + m_count, m_pending);
    m_count -= first_items;
}

void IpBatch::Refused(int e) {
    if (m_pending[0].mtu == 0) {
        RefusedWhole(e);
    } else {
        RefusedFragment(e);
    }
}

// A fragment refused: the packets of its run whose payload it or a later
// fragment carries are lost, each handed back once, and the run's other
// fragments are not sent. One refused for its size teaches the book.
void IpBatch::RefusedFragment(int e) {
    const Pending head = m_pending[0];
    const QmSocket::IpPiece& first = m_packets[head.index];
    if (!m_refused || !IsPacketRefusal(e)) {
        QmErr err = SendError();
        err.num_param = static_cast<int64_t>(first.len);
        err.mess_2 = "Ошибка функции отправки фрагмента IP пакета";
        err.func_2 = "sendmmsg";
        err.num_2_param = static_cast<int64_t>(m_len[0]);
        err.SetErrno(e);
        throw err;
    }
    const size_t at = head.next * rawparts::FragmentUnit(HeaderLen(first.data), head.mtu);
    Drop(1);
    for (size_t s = head.index, s_at = 0; s < head.index + head.span; s_at += PayloadOf(s++)) {
        if (s_at + PayloadOf(s) > at) m_refused(m_packets[s], e, 0);
    }
    if (e != EMSGSIZE || m_book == nullptr) return;
    // The path shrank below the size the book cut for: it learns the size,
    // and the packets after it are cut for what it finds.
    m_book->Refused(DestinationOf(first.data), m_len[0]);
    Relook(0);
}

// A refusal that the single path would only meet again is handed over as
// it is, and so is too big a packet that may not be fragmented, with what
// its sender is still to be told; a too big one that may is cut for its
// path in place; one that tells its own error takes the single path.
void IpBatch::RefusedWhole(int e) {
    const QmSocket::IpPiece& p = m_packets[m_pending[0].index];
    if (m_refused && e == EMSGSIZE && DontFragment(p.data)) {
        if (m_book != nullptr) {
            // The book's MTU was old (the path shrank) or the device takes
            // less than its route says: it learns the size and asks again.
            const uint32_t to = DestinationOf(p.data);
            m_book->Refused(to, p.len);
            m_refused(p, e, Answerable(p.data, p.len) ? m_book->Answer(SourceOf(p.data), to, p.len) : 0);
            Drop(1);
            Relook(0);
            return;
        }
        m_refused(p, e, QmSocket::SilentMtuRefusal(m_sock, p.data, p.len));
        Drop(1);
        return;
    }
    if (e == EMSGSIZE && !DontFragment(p.data) && CutAfterRefusal(m_pending[0])) return;
    if (m_refused && e != EMSGSIZE && IsPacketRefusal(e)) {
        m_refused(p, e, 0);
        Drop(1);
        return;
    }
    try {
        m_s.SendIp(m_sock, p.data, p.len);
    } catch (const QmErr& err) {
        if (!m_refused || !IsPacketRefusal(err.err_code)) throw;
        m_refused(p, err.err_code, 0);
    }
    Drop(1);
}

bool IpBatch::CutAfterRefusal(Pending& item) {
    const QmSocket::IpPiece& p = m_packets[item.index];
    const uint32_t to = DestinationOf(p.data);
    size_t mtu = 0;
    if (m_book != nullptr) {
        // Learned as for a packet that may not be fragmented, so that the
        // packets after it toward the same destination are cut before they go.
        m_book->Refused(to, p.len);
        mtu = m_book->Limit(to);
    } else {
        mtu = QmSocket::PathMtu(to);
    }
    if (mtu < kLeastMtu || mtu > kFragmentMtu) mtu = kFragmentMtu;
    if (!Cuttable(p.data, p.len, mtu)) return false;
    Cut(item, mtu);
    if (m_book != nullptr) Relook(1);
    return true;
}

void IpBatch::Relook(size_t first) {
    size_t kept = std::min(m_count, first);
    for (size_t i = kept; i < m_count; ++i) {
        Pending item = m_pending[i];
        if (item.next == 0 && item.span == 1) {
            item.mtu = 0;
            item.count = 1;
            if (TakenOut(item)) continue;
        } else if (item.next == 0 && m_book != nullptr) {
            // A run is cut for a smaller MTU learned meanwhile; its pieces
            // only grow shorter, so none takes slices of more packets.
            const size_t limit = m_book->Limit(DestinationOf(m_packets[item.index].data));
            if (limit >= kLeastMtu && limit < item.mtu) Cut(item, limit);
        }
        m_pending[kept++] = item;
    }
    m_count = kept;
}

}  // namespace

void QmSocket::SendIpMany(int sock, const std::vector<IpPiece>& packets, const IpRefused& refused, QmMtuBook* book) {
    IpBatch batch(*this, sock, packets.data(), packets.size(), refused, book);
    batch.Run();
}

bool QmSocket::SendCut(int sock, const IpPiece& p, size_t mtu, const IpRefused& refused) {
    if (!Cuttable(p.data, p.len, mtu)) return false;
    IpBatch batch(*this, sock, &p, 1, refused, nullptr);
    batch.RunCut(std::min(mtu, kFragmentMtu));
    return true;
}
