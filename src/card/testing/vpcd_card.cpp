/*
 * Plays a smart card by running a small Python script that connects to the virtual reader's TCP
 * port. The connection is the card: it is inserted when the script connects and gone when the
 * script is stopped.
 */
#include "card/testing/vpcd_card.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "rig/stop.hpp"

extern char** environ;

namespace kvirn::card::testing {

namespace {
// Each message has a two-byte big-endian length in front. One-byte messages are reader control,
// and 04 asks for the ATR; longer ones are APDUs, where p[4] is the data length. So 00 A4 04 00 02
// AB CD is answered with AB CD and the status word. Connecting is tried 100 times, 0.1 s apart.
constexpr const char* kScript = R"PY(
import socket, struct, sys, time
port, atr, sw = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", port)); break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit(1)
def recv(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c: sys.exit(0)
        b += c
    return b
def send(p): s.sendall(struct.pack(">H", len(p)) + p)
while True:
    (n,) = struct.unpack(">H", recv(2))
    p = recv(n)
    if n == 1:
        if p == b"\x04": send(atr)
        continue
    send(p[5:5 + p[4]] + sw if len(p) > 5 else sw)
)PY";
}  // namespace

VpcdCard::VpcdCard(int port, std::string atr, std::string sw) {
    std::string portText = std::to_string(port);
    // With -c the script's own arguments start at sys.argv[1]: port, then ATR and status word in
    // hex.
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"),
                               const_cast<char*>(kScript), portText.data(), atr.data(), sw.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
}

VpcdCard::~VpcdCard() { Remove(); }

void VpcdCard::Remove() {
    if (pid_ <= 0) return;
    rig::Stop(pid_);
    // Makes a second Remove, or the destructor after a Remove, do nothing.
    pid_ = -1;
}

bool VpcdAvailable(int) {
    // Probing the vpcd port would insert a card; pcscd's socket tells that the rig runs it.
    return access("/run/pcscd/pcscd.comm", F_OK) == 0;
}

}  // namespace kvirn::card::testing
