// The IPv4 addresses of a named interface.
#include "qm_devs.h"
#include "qm_socket.h"

void get_dev_ips(const std::string& device, std::vector<std::string>& ips) {
    QmLadder("get_dev_ips", [&] {
        std::vector<QmDevs> devs;
        {
            QmSocket sock;
            sock.FindDevs(devs);
        }
        // Appended only after the listing has succeeded: a failure leaves ips as it was.
        for (const QmDevs& dev : devs) {
            if (dev.name != device) continue;
            for (const QmDevAddr& a : dev.addrs)
                if (!a.addr.empty()) ips.push_back(a.addr);
        }
    });
}
