// Arkem: the checks made before a TLS connection is opened or a configured
// peer is dialled, for the parts of the service that still call them as its
// members; the checks themselves are the context's (core/service_ctx.h).
#include "arkem.h"

void Arkem::TestInitCryptoCtx(QmErr& err, bool need_key) { m_ctx.TestInitCryptoCtx(err, need_key); }

std::string Arkem::GetIpFromIpAndDomen(QmErr& err, QmSocket& sock, const std::string& ip, const std::string& domen) {
    return QmIpFromIpAndDomen(err, sock, ip, domen);
}

void Arkem::TestConfigTlsClient(QmErr& err, const std::string& ip, const std::string& domen, uint16_t port,
                                const std::string& tls_server) {
    m_ctx.TestConfigTlsClient(err, ip, domen, port, tls_server);
}
