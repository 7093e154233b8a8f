// A minimal card in pcscd's virtual reader, for tests of the PC/SC layers: it answers the
// ATR and every APDU with the APDU's data followed by 90 00 (or a scripted status word).
#pragma once

#include <string>
#include <sys/types.h>

namespace kvirn::card::testing {

class VpcdCard {
public:
    // Inserts a card into the reader whose vpcd port is given (35963 = "Virtual PCD 00 00").
    explicit VpcdCard(int port = 35963, std::string atr = "3B80800101", std::string sw = "9000");
    ~VpcdCard();
    VpcdCard(const VpcdCard&) = delete;
    VpcdCard& operator=(const VpcdCard&) = delete;
    // Removes the card (closes the connection) and waits for the helper to end.
    void Remove();

private:
    pid_t pid_ = -1;
};

// Whether pcscd with the virtual readers is reachable (inside the rig).
bool VpcdAvailable(int port = 35963);

}  // namespace kvirn::card::testing
