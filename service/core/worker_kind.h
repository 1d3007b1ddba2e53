#pragma once
// The kinds of worker threads of the service. A pooled server's worker
// serves one accepted connection (the single-file receiver's admits it and
// hands it on); a client keeps two workers, one per direction, each on a
// connection of its own.

enum class QmWorkerKind {
    kRelayClient,     // the client relay: a local program's plain connection carried out over TLS
    kRelayServer,     // the server relay: a TLS client carried to its target in clear
    kGwServer,        // the IP gateway server: one of a client's two connections
    kFileServer,      // the file server: one file client's connection
    kGwClientSend,    // the IP gateway client: packets from the TUN device to the server
    kGwClientRecv,    // the IP gateway client: the server's packets into the host
    kFileClientSend,  // the file client: the queues' outgoing files to the server
    kFileClientRecv,  // the file client: the server's files into the queues
    kFileReceiver,    // the single-file receiver: a sender's connection until its header is taken
};
