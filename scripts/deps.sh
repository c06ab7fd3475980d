#!/usr/bin/env bash
# Installs the Debian packages Remote needs to build, run and test, and only those that are
# missing. Asks no questions of its own; uses sudo when not run as root (sudo may ask for your
# password on a terminal, and never without one).
set -euo pipefail

build_tools=(
    g++ cmake ninja-build make pkg-config clang-format git
)
libraries=(
    libicu-dev            # Unicode trimming, lower-casing and validation
    libsodium-dev         # device endpoint ids (Ed25519)
    nlohmann-json3-dev    # JSON
    libssh-dev libssl-dev # SSH sessions; SHA-256 and Base64 for host-key fingerprints
    zlib1g-dev libisal-dev libturbojpeg0-dev  # VNC's compressed encodings; JPEG pictures
    libsecret-1-dev       # the desktop keyring, for passwords a person asks to be remembered
    libsdl2-dev libx11-dev  # window, input, clipboard; the desktop's scale on X11
    libcairo2-dev libpango1.0-dev fonts-dejavu-core  # drawing and shaped text
    # device sessions: H.264 access units in, RGBA pictures out
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-libav
    gstreamer1.0-plugins-ugly  # x264enc: the local simulated device's encoder
    libmosquitto-dev      # device sessions: the rendezvous (an MQTT broker) carries signalling
    gstreamer1.0-nice gstreamer1.0-plugins-good  # WebRTC's ICE; screen capture, RTP
    libxtst-dev           # remote-share: a viewer's input injected into the shared display
    libxdamage-dev libxfixes-dev  # remote-share: a still screen is left unencoded
)
test_tools=(
    libgtest-dev libgmock-dev   # GoogleTest's CMake package needs both
    libbenchmark-dev            # bench/
    libvterm-dev                # the reference terminal the screen model is checked and timed against
    locales         # locale sources: tests run under a Turkish locale built with localedef
    xvfb xdotool xclip  # end-to-end tests drive the real window on a virtual display and read
                        # its clipboard
    openssh-server openssh-client  # a private sshd on loopback for the SSH session tests
    python3-paramiko  # scripted SSH servers that misbehave on purpose
    gnome-keyring dbus-daemon  # a Secret Service on a private session bus for the keyring tests
    tigervnc-standalone-server tigervnc-tools x11-xserver-utils  # a VNC server on loopback, its
                                                                 # password file, a root colour
    x11vnc  # a second VNC server, sharing an existing display, with encodings the first lacks
    xterm x11-utils  # X clients on a VNC desktop that show what keys arrived (a terminal, xev)
    libvncserver-dev  # the reference VNC client library rfb_bench decodes the same updates with
    tigervnc-viewer   # the reference viewer bench/vnc_link.sh runs beside ours
    mosquitto mosquitto-clients  # a private MQTT broker on loopback as the rendezvous, and a
                                 # client that publishes what a hostile party would
    iproute2        # network namespaces: each end of a device session on a network of its own
    iptables coturn  # routers that masquerade each end's network, and a STUN server past them
    # fuzzing: clang 16 with libc++ (std::expected) and its libFuzzer runtime
    clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
)

wanted=("${build_tools[@]}" "${libraries[@]}" "${test_tools[@]}")

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
# Node runs the reference MCP client in the agent tests (the SDK itself comes from npm at test
# time). Any node and npm on the PATH will do; Debian's are installed only when there are none.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
    echo "deps: all ${#wanted[@]} packages present"
    exit 0
fi

echo "deps: installing ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    if [ -t 0 ]; then as_root=(sudo); else as_root=(sudo -n); fi
fi
export DEBIAN_FRONTEND=noninteractive
apt_options=(-y -q --no-install-recommends -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold)
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${missing[@]}"
