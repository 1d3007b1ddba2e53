// Packets handed to the host's IP layer in batches (QmSocket::SendIpMany):
// the packets that fit and the fragments of those cut for their path go
// out in their order, in as few sendmmsg calls as the kernel takes them in,
// so that a packet cut into fragments costs what as many packets that fit
// cost. A fragment is a header of its own, kept beside the batch's messages,
// and a slice of its packet's payload sent from where the packet lies:
// nothing is copied and nothing allocated per packet. A packet that may not
// be fragmented and is too big for its path is handed back before its batch
// goes, and breaks none.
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

// A packet looked at and not yet wholly sent: whole (mtu 0), or cut for a
// path of mtu bytes into count fragments, those from next on still to go.
struct Pending {
    size_t index = 0;
    size_t mtu = 0;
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
    // The messages of the next batch, from pending: their number.
    size_t Fill();
    void Message(size_t k, const QmSocket::IpPiece& p, const uint8_t* head, size_t head_len, const uint8_t* body,
                 size_t body_len);
    // The kernel took the first sent messages of the batch.
    void Sent(size_t sent);
    // It refused the first, with error e.
    void Refused(int e);
    void RefusedWhole(int e);
    // A packet that may be fragmented and that the host found too big: its
    // fragments take its place; false where its header does not allow it.
    bool CutAfterRefusal(Pending& item);
    // What the book learned looked at anew for the whole packets pending
    // from first on.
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
    struct iovec m_iov[kBatch][2];
    struct sockaddr_in m_dst[kBatch];
    // The header of each message that is a fragment.
    uint8_t m_head[kBatch][rawparts::kMaxHeader];
    // Each message's packet, and its length.
    size_t m_packet_of[kBatch];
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
    const QmSocket::IpPiece& p = m_packets[item.index];
    item.mtu = mtu;
    item.count = rawparts::FragmentCount(HeaderLen(p.data), p.len, mtu);
    item.next = 0;
}

void IpBatch::Message(size_t k, const QmSocket::IpPiece& p, const uint8_t* head, size_t head_len,
                      const uint8_t* body, size_t body_len) {
    std::memset(&m_dst[k], 0, sizeof(m_dst[k]));
    m_dst[k].sin_family = AF_INET;
    std::memcpy(&m_dst[k].sin_addr.s_addr, p.data + 16, 4);
    std::memset(&m_msgs[k], 0, sizeof(m_msgs[k]));
    m_iov[k][0].iov_base = const_cast<uint8_t*>(head);
    m_iov[k][0].iov_len = head_len;
    m_iov[k][1].iov_base = const_cast<uint8_t*>(body);
    m_iov[k][1].iov_len = body_len;
    m_msgs[k].msg_hdr.msg_name = &m_dst[k];
    m_msgs[k].msg_hdr.msg_namelen = sizeof(m_dst[k]);
    m_msgs[k].msg_hdr.msg_iov = m_iov[k];
    m_msgs[k].msg_hdr.msg_iovlen = body_len != 0 ? 2 : 1;
    m_len[k] = head_len + body_len;
}

size_t IpBatch::Fill() {
    size_t n = 0;
    for (size_t i = 0; i < m_count && n < kBatch; ++i) {
        const Pending& item = m_pending[i];
        const QmSocket::IpPiece& p = m_packets[item.index];
        if (item.mtu == 0) {
            m_packet_of[n] = item.index;
            Message(n++, p, p.data, p.len, nullptr, 0);
            continue;
        }
        const size_t header_len = HeaderLen(p.data);
        const size_t unit = rawparts::FragmentUnit(header_len, item.mtu);
        for (size_t f = item.next; f < item.count && n < kBatch; ++f) {
            const size_t at = f * unit;
            const size_t size = std::min(unit, p.len - header_len - at);
            rawparts::WriteFragmentHeader(p.data, at, size, f + 1 == item.count, m_head[n]);
            m_packet_of[n] = item.index;
            Message(n, p, m_head[n], header_len, p.data + header_len + at, size);
            ++n;
        }
    }
    return n;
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
        err.num_param = static_cast<int64_t>(m_packets[m_packet_of[k]].len);
        err.num_2_param = m_msgs[k].msg_len;
        if (m_msgs[k].msg_hdr.msg_iovlen == 2) {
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
    const Pending& head = m_pending[0];
    if (head.mtu == 0) {
        RefusedWhole(e);
        return;
    }
    // A fragment refused: the packet is lost, its other fragments with it.
    const QmSocket::IpPiece& p = m_packets[head.index];
    if (!m_refused || !IsPacketRefusal(e)) {
        QmErr err = SendError();
        err.num_param = static_cast<int64_t>(p.len);
        err.mess_2 = "Ошибка функции отправки фрагмента IP пакета";
        err.func_2 = "sendmmsg";
        err.num_2_param = static_cast<int64_t>(m_len[0]);
        err.SetErrno(e);
        throw err;
    }
    m_refused(p, e, 0);
    Drop(1);
    if (e != EMSGSIZE || m_book == nullptr) return;
    // The path shrank below the size the book cut for: it learns the size,
    // and the packets after it are cut for what it finds.
    m_book->Refused(DestinationOf(p.data), m_len[0]);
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
        // A packet cut already is cut anew while none of it has gone.
        if (item.next == 0) {
            item.mtu = 0;
            item.count = 1;
            if (TakenOut(item)) continue;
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
