#pragma once
// QmTlsLeg: the TLS session of one connection seen from the bytes that pass
// it. Records from the peer are fed in and come out as plaintext, what the
// session still holds is drained, plaintext is sealed into records, and
// what the session sends ends with its close notice. The leg keeps what the session's state
// means to whoever moves the bytes: whether the session may still hold
// records of earlier input (a poll of the socket would never report them),
// whether the peer's close notice has been read (nothing follows it), and
// whether the session still works. A framed receive and a relay read a
// session the same way through it. With TLS off bytes pass unchanged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class QmKrsec;
class QmSocket;

class QmTlsLeg {
public:
    using Sink = std::function<void(const uint8_t* data, size_t len)>;

    // The leg of the session in krsec of a connection of s (TLS on or off as
    // s is).
    // A fresh leg assumes the session holds records: data may have come with
    // the peer's last handshake piece, or a receive before this one may have
    // left records behind.
    QmTlsLeg(QmSocket& s, QmKrsec& krsec);

    // Hands len bytes read from the socket to the session and appends the
    // plaintext it gives to out; true when it gave any. The peer's close
    // notice sets PeerClosed() and gives no plaintext (what came before it
    // has been handed out by earlier calls); any other failure of the
    // session marks it broken and is thrown.
    bool Feed(const uint8_t* in, size_t len, std::vector<uint8_t>& out);
    // One more read of what the session holds, without input.
    bool Drain(std::vector<uint8_t>& out) { return Feed(nullptr, 0, out); }
    // Every record the session holds, up to the point it needs more input
    // or the peer's close notice.
    void DrainAll(std::vector<uint8_t>& out);
    // The records of len bytes of plaintext, handed to sink while they live.
    void Seal(const uint8_t* in, size_t len, const Sink& sink);
    // Whether the session has messages of its own to answer (a key update,
    // the rest of a handshake), and their records, handed to sink.
    bool NeedsReply();
    void Reply(const Sink& sink);
    // Ends what this side sends: the session's close notice, handed to sink
    // behind every record sealed before it. The session lives on and still
    // reads what the peer sends after it (a half-close); nothing more can be
    // sealed. Nothing is given when TLS is off (the end of the stream says
    // it), the session is broken or its notice went out already.
    void EndWrite(const Sink& sink);

    bool On() const { return m_on; }
    bool Holds() const { return m_holds; }
    bool PeerClosed() const { return m_peer_closed; }
    bool Working() const { return m_working; }

private:
    QmKrsec& m_krsec;
    bool m_on;
    bool m_holds;
    bool m_peer_closed = false;
    bool m_working;
};
