// One end of the single-file transfer for bench/transfer.sh, so that each
// end runs (and is measured) as a process of its own, as two services are:
//   bench_transfer recv <port> <folder> <tls 0|1> <pki> <ready file>
//   bench_transfer send <port> <file> <block KiB> <tls 0|1> <pki>
// The provider is the stand-in of the build tree; <pki> is a folder made by
// tests/common/make_test_pki.sh.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arkem.h"
#include "arkem_paths.h"

namespace {

void LoadKeys(Arkem& svc, QmConfig& cfg, const std::string& folder) {
    cfg.is_crypto_init = true;
    QmKrsecSetLibPath(ARKEM_TEST_PROVIDER_LIB);
    std::string psp = folder, lsp, ldap, extra;
    svc.m_krsec.InitLib();
    svc.m_krsec.InitConnect(0, psp, lsp, ldap, extra);
    svc.m_krsec.Initialize();
}

int Receive(char** argv) {
    Arkem svc;
    QmConfig cfg;
    svc.m_config = &cfg;
    cfg.recv_catalog = argv[3];
    cfg.recv_tls = std::string(argv[4]) == "1";
    cfg.recv_need_cert = cfg.recv_tls;
    cfg.recv_timeout = 5;
    if (cfg.recv_tls) LoadKeys(svc, cfg, std::string(argv[5]) + "/server");
    QmSocket listener;
    listener.Init();
    listener.BindAndListen("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[2])));
    listener.SetInputTimeout(5);
    QmFile().WriteFile(argv[6], "", 0);
    for (int i = 0; i < 12 && !listener.RecvAccept(); ++i) {
    }
    QmSignal sig;
    QmRecvFile rf;
    return svc.RecvFile(cfg, listener, svc.m_krsec, &sig, rf) ? 0 : 2;
}

int Send(char** argv) {
    Arkem svc;
    QmConfig cfg;
    svc.m_config = &cfg;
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
    if (send.tls) LoadKeys(svc, cfg, std::string(argv[6]) + "/client");
    QmSocket sock;
    sock.SetInputTimeout(30);
    sock.SetOutputTimeout(30);
    QmSignal sig;
    uint64_t size = 0;
    return svc.SendFile(cfg, sock, svc.m_krsec, &sig, send, size) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "recv" && argc == 7) return Receive(argv);
        if (mode == "send" && argc == 7) return Send(argv);
        std::fprintf(stderr, "usage: bench_transfer recv|send ...\n");
        return 1;
    } catch (const QmErr& e) {
        std::fprintf(stderr, "%s\n", e.GetString().c_str());
    } catch (const QmExit& e) {
        std::fprintf(stderr, "exit code %d\n", e.GetCode());
    }
    return 1;
}
