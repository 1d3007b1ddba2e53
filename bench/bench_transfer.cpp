// One end of the single-file transfer for bench/transfer.sh, so that each
// end runs (and is measured) as a process of its own, as two services are:
//   bench_transfer recv <port> <folder> <tls 0|1> <pki> <ready file>
//   bench_transfer send <port> <file> <block KiB> <tls 0|1> <pki>
// The provider is the stand-in of the build tree; <pki> is a folder made by
// tests/common/make_test_pki.sh.
// The ceiling of the transfer: the same wire (header record, then each
// block and its CRC record, every one a stop-and-wait framed message)
// written straight on blocking sockets, in clear or through TLS on plain
// OpenSSL (bench_ceiling_conn.h), with the same CRC-32, a read of each block
// and a write of each received block, and nothing else:
//   bench_transfer ceil-recv <port> <folder> <ready file> <tls 0|1> <pki>
//   bench_transfer ceil-send <port> <file> <block KiB> <tls 0|1> <pki>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "arkem_paths.h"
#include "bench_ceiling_conn.h"
#include "room_rig.h"
#include "transfer/file_transfer.h"

namespace {

using ceiling::Conn;

// The sending half of one message: length, wait for a zero, payload, wait for a zero. It must
// mirror RecvFramed step for step, or both ends would wait on each other.
void SendFramed(Conn& c, const uint8_t* p, size_t n) {
    c.SendCode(n);
    if (c.RecvCode() != 0) throw std::runtime_error("code 1");
    c.Write(p, n);
    if (c.RecvCode() != 0) throw std::runtime_error("code 2");
}

// Returns the length of the message, which callers must use instead of buf.size(): the buffer only
// grows. After a block of 4096 bytes, one of 300 leaves the size at 4096 with old bytes behind the
// first 300.
size_t RecvFramed(Conn& c, std::vector<uint8_t>& buf) {
    size_t n = c.RecvCode();
    c.SendCode(0);
    if (buf.size() < n) buf.resize(n);
    c.Read(buf.data(), n);
    // Sent as soon as the payload is read, before the caller checks or stores it, so the sender
    // can prepare its next message meanwhile.
    c.SendCode(0);
    return n;
}

// Takes the header, then pairs of block and CRC messages, and writes the blocks in order to one
// file. Returns 1 when it can't listen, 3 on a CRC mismatch and 4 when a write fails.
int CeilingReceive(char** argv) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // The port is fixed by the command line, so a repeated run must be able to bind it while
    // connections of the last one linger in TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0) return 1;
    // Written only after listen succeeded: once the file exists, a client's connection is queued
    // even if accept hasn't been reached yet.
    QmFile().WriteFile(argv[4], "", 0);
    Conn c;
    c.fd = accept(lfd, nullptr, nullptr);
    if (std::string(argv[5]) == "1") ceiling::StartTls(c, true, argv[6]);
    std::vector<uint8_t> buf;
    size_t n = RecvFramed(c, buf);
    QmRecvFile rf;
    read_file_header(std::string(reinterpret_cast<char*>(buf.data()), n), rf);
    std::string path = std::string(argv[3]) + "/" + rf.m_name;
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> crc_buf;
    // A remainder counts as one more block: 2 full blocks and 452 bytes left make 3 rounds. With
    // both fields zero the loop is skipped and the output file stays empty.
    uint64_t blocks = rf.m_buf_num + (rf.m_buf_last > 0 ? 1 : 0);
    for (uint64_t i = 0; i < blocks; ++i) {
        n = RecvFramed(c, buf);
        const size_t crc_len = RecvFramed(c, crc_buf);
        read_file_crc(std::string(reinterpret_cast<char*>(crc_buf.data()), crc_len), rf);
        // The sum is compared before the write, so a block that doesn't match never reaches the
        // file.
        if (QmFile::MakeCrc32(buf.data(), n) != rf.m_crc) return 3;
        // write may take fewer bytes than asked, so the loop goes on from where it stopped until
        // all n are out.
        for (size_t done = 0; done < n;) {
            ssize_t w = write(out, buf.data() + done, n - done);
            if (w <= 0) return 4;
            done += static_cast<size_t>(w);
        }
    }
    close(out);
    SSL_free(c.ssl);
    close(c.fd);
    close(lfd);
    return 0;
}

// Sends the header, then each block followed by its CRC, in the order CeilingReceive reads them.
// Returns 1 when it can't connect and 2 when the file can't be read to the size found at the
// start.
int CeilingSend(char** argv) {
    std::string path = argv[3];
    int in = open(path.c_str(), O_RDONLY);
    struct stat st;
    fstat(in, &st);
    QmSend send;
    send.file = QmFile::GetNameFromFile(path);
    send.buf_len = std::atoi(argv[4]);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // The argument is in KiB: 4 gives blocks of 4096 bytes.
    uint64_t block = static_cast<uint64_t>(send.buf_len) * 1024;
    // Zero means the whole file as a single block. The lower bound of 1 keeps the block size above
    // zero for an empty file, which then sends its header alone.
    if (block == 0) block = std::max<uint64_t>(size, 1);
    std::string text;
    write_file_header(send, size, text);
    std::vector<uint8_t> header;
    QmFile::ConvertStringWithNullToBinary(text, header);
    Conn c;
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 1;
    if (std::string(argv[5]) == "1") ceiling::StartTls(c, false, argv[6]);
    SendFramed(c, header.data(), header.size());
    std::vector<uint8_t> buf(block);
    std::vector<uint8_t> crc;
    for (uint64_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min(left, block));
        // read may return less than asked, so the block is filled completely before it is sent. An
        // end of file here means the file is shorter than fstat reported.
        for (size_t got = 0; got < n;) {
            ssize_t r = read(in, buf.data() + got, n - got);
            if (r <= 0) return 2;
            got += static_cast<size_t>(r);
        }
        SendFramed(c, buf.data(), n);
        // Computed over the n bytes just sent, not the whole buffer, since the last block may be
        // shorter than it.
        write_file_crc(QmFile::MakeCrc32(buf.data(), n), text);
        QmFile::ConvertStringWithNullToBinary(text, crc);
        SendFramed(c, crc.data(), crc.size());
        left -= n;
    }
    SSL_free(c.ssl);
    close(c.fd);
    close(in);
    return 0;
}

// Prepares the rig's key object from one side's folder of the PKI. The provider path is set first,
// ahead of InitLib, and Initialize comes last. Called only when TLS is on.
void LoadKeys(RoomRig& rig, QmConfig& cfg, const std::string& folder) {
    cfg.is_crypto_init = true;
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    std::string psp = folder, lsp, ldap, extra;
    rig.m_krsec.InitLib();
    rig.m_krsec.InitConnect(0, psp, lsp, ldap, extra);
    rig.m_krsec.Initialize();
}

int Receive(char** argv) {
    RoomRig rig;
    QmConfig cfg;
    // The rig is given the address of cfg, so cfg must stay alive during the transfer, and fields
    // set below are still seen through that pointer.
    rig.m_config = &cfg;
    QmFileTransfer transfer{rig.m_ctx};
    cfg.recv_catalog = argv[3];
    cfg.recv_tls = std::string(argv[4]) == "1";
    // With TLS on, the client must also present a certificate; in clear nothing is asked.
    cfg.recv_need_cert = cfg.recv_tls;
    cfg.recv_timeout = 5;
    if (cfg.recv_tls) LoadKeys(rig, cfg, std::string(argv[5]) + "/server");
    QmSocket listener;
    listener.Init();
    listener.BindAndListen("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[2])));
    listener.SetInputTimeout(5);
    // As in CeilingReceive, the file appears only once the socket is listening, but here its path
    // is the last argument.
    QmFile().WriteFile(argv[6], "", 0);
    // Stops at the first accepted connection and tries at most 12 times, which bounds the wait for
    // a sender that never comes.
    for (int i = 0; i < 12 && !listener.RecvAccept(); ++i) {
    }
    return transfer.RecvFile(listener) ? 0 : 2;
}

// Sends one file through QmFileTransfer, with the folder and the name split from the path given.
// Returns 0 on success and 2 when SendFile reports failure.
int Send(char** argv) {
    RoomRig rig;
    QmConfig cfg;
    rig.m_config = &cfg;
    QmFileTransfer transfer{rig.m_ctx};
    cfg.recv_timeout = 5;
    QmSend send;
    send.ip = "127.0.0.1";
    send.port = static_cast<uint16_t>(std::atoi(argv[2]));
    std::string path = argv[3];
    send.catalog = QmFile::GetDirFromFile(path);
    send.file = QmFile::GetNameFromFile(path);
    send.buf_len = std::atoi(argv[4]);
    send.tls = std::string(argv[5]) == "1";
    send.tls_server = "localhost";
    if (send.tls) LoadKeys(rig, cfg, std::string(argv[6]) + "/client");
    QmSocket sock;
    sock.SetInputTimeout(30);
    sock.SetOutputTimeout(30);
    uint64_t size = 0;
    return transfer.SendFile(sock, send, size) ? 0 : 2;
}

}  // namespace

// Every mode takes five arguments after its name, hence the same count of 7 throughout, but their
// order differs between modes. Exceptions are printed and end in 1, as wrong usage does.
int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "recv" && argc == 7) return Receive(argv);
        if (mode == "send" && argc == 7) return Send(argv);
        if (mode == "ceil-recv" && argc == 7) return CeilingReceive(argv);
        if (mode == "ceil-send" && argc == 7) return CeilingSend(argv);
        std::fprintf(stderr, "usage: bench_transfer recv|send ...\n");
        return 1;
    } catch (const QmErr& e) {
        std::fprintf(stderr, "%s\n", e.GetString().c_str());
    } catch (const QmExit& e) {
        std::fprintf(stderr, "exit code %d\n", e.GetCode());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
