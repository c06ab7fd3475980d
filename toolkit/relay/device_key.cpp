/*
 * Loads or creates the device's Ed25519 key file and uses the key to sign messages and open sealed
 * ones; two free functions do the counterpart work with just a public id. load_or_create reads the
 * seed from disk, makes a file if there is none, and passes the seed to from_seed, which derives
 * the signing key. The same key pair also serves for encryption, after conversion to its
 * Curve25519 form. Buffers that held secret bytes are wiped at several points along the way, and
 * the destructor wipes the key in the object.
 */
#include "toolkit/relay/device_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "toolkit/fs/files.hpp"

namespace mavo_relay {

namespace {

namespace fs = std::filesystem;

void ensure_sodium() {
    // A function-local static is initialised once even when several threads arrive together, so
    // each entry point can call this freely. A failure ends the process, as no operation here
    // could work without the library.
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("mavo_relay: libsodium failed to initialise\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

std::string os_error(int error) {
    return mavo_ui::files::os_error_text(error);
}

// The seed from the file's text: 64 hexadecimal digits, and a line end or none.
std::optional<EndpointId::SecretSeed> seed_from_text(std::string_view text) {
    // One line feed at most is dropped: 64 digits plus a line feed pass, while a carriage return
    // before it leaves 65 characters and fails.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.size() != 2 * endpoint_key_bytes) return std::nullopt;
    EndpointId::SecretSeed seed{};
    std::size_t bin_length = 0;
    // With no characters to ignore and no end pointer given, any character that is not a
    // hexadecimal digit makes the call fail.
    if (sodium_hex2bin(seed.data(), seed.size(), text.data(), text.size(), nullptr, &bin_length,
                       nullptr) != 0 ||
        bin_length != seed.size())
        return std::nullopt;
    return seed;
}

// Reads the key file through a descriptor checked before anything is read from it.
std::expected<std::optional<EndpointId::SecretSeed>, std::string> read_key(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting on a pipe; the regular file check below then refuses
    // it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP)
            return std::unexpected("The device key " + path.string() +
                                   " is a symbolic link; it must be a file of its own.");
        return std::unexpected("The device key " + path.string() +
                               " cannot be read: " + os_error(errno));
    }
    // Closes the descriptor on each return below, after the message with errno in it has been
    // built.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected("The device key " + path.string() +
                               " cannot be read: " + os_error(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected("The device key " + path.string() + " is not a regular file.");
    if (info.st_uid != ::geteuid())
        return std::unexpected("The device key " + path.string() +
                               " belongs to another user; it is not used.");
    // The mask picks the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is
    // refused.
    if ((info.st_mode & 077) != 0)
        return std::unexpected("The device key " + path.string() +
                               " can be read or changed by other users; it is not used. Run "
                               "chmod 600 " +
                               path.string() + " if only you ever had it.");
    // Larger than the 65 bytes a good file can hold, so an overlong file shows up as a wrong
    // length. A file of 300 bytes yields 256 here and is reported as damaged.
    char buffer[256];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    if (length < 0)
        return std::unexpected("The device key " + path.string() +
                               " cannot be read: " + os_error(errno));
    const auto seed = seed_from_text({buffer, static_cast<std::size_t>(length)});
    // Wiped before the result is looked at, so the damaged case is covered too.
    sodium_memzero(buffer, sizeof buffer);
    if (!seed)
        return std::unexpected("The device key " + path.string() +
                               " is damaged: it must hold 64 hexadecimal digits.");
    return seed;
}

// Writes a new seed to `path` unless a key appears there first (another process made it):
// written to a file of its own and linked into place, so that nobody reads half a key.
std::expected<void, std::string> create_key(const fs::path& path) {
    std::error_code error;
    const fs::path folder = path.parent_path();
    // Only a folder made here has its permissions set; an existing one keeps what it has.
    if (!fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error)
            return std::unexpected("The folder " + folder.string() +
                                   " for the device key cannot be made: " + error.message());
        fs::permissions(folder, fs::perms::owner_all, error);
    }
    EndpointId::SecretSeed seed{};
    randombytes_buf(seed.data(), seed.size());
    char text[2 * endpoint_key_bytes + 2];
    // Writes 64 digits and a terminating zero, 65 bytes in all. The newline then takes the place
    // of the zero, and those 65 bytes go to the file.
    sodium_bin2hex(text, sizeof text - 1, seed.data(), seed.size());
    sodium_memzero(seed.data(), seed.size());
    text[2 * endpoint_key_bytes] = '\n';
    const fs::path partial = folder / (".device-key." + std::to_string(::getpid()) + "." +
                                       std::to_string(randombytes_uniform(1u << 30)));
    const int fd =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        sodium_memzero(text, sizeof text);
        return std::unexpected("The device key cannot be written in " + folder.string() + ": " +
                               os_error(errno));
    }
    const std::size_t length = 2 * endpoint_key_bytes + 1;
    // A short write counts as a failure and is not continued; the partial file is then removed.
    const bool written =
        ::write(fd, text, length) == static_cast<ssize_t>(length) && ::fsync(fd) == 0;
    // Kept now, because the calls that follow may change errno.
    const int write_error = errno;
    sodium_memzero(text, sizeof text);
    ::close(fd);
    if (!written) {
        ::unlink(partial.c_str());
        return std::unexpected("The device key cannot be written in " + folder.string() + ": " +
                               os_error(write_error));
    }
    // Unlike rename, link fails when the target exists, so a key that another process put there
    // first is not overwritten. Removing the partial name afterwards leaves the linked file in
    // place.
    const bool linked = ::link(partial.c_str(), path.c_str()) == 0;
    const int link_error = errno;
    ::unlink(partial.c_str());
    // Losing that race counts as success: a key is there, and the caller reads it.
    if (!linked && link_error != EEXIST)
        return std::unexpected("The device key cannot be written at " + path.string() + ": " +
                               os_error(link_error));
    return {};
}

}  // namespace

std::optional<fs::path> DeviceKey::default_path() {
    const auto state = mavo_ui::files::state_home();
    if (!state) return std::nullopt;
    return *state / "org.remote.app" / "device-key";
}

std::expected<DeviceKey, std::string> DeviceKey::load_or_create(const fs::path& path) {
    ensure_sodium();
    auto seed = read_key(path);
    if (!seed) return std::unexpected(seed.error());
    if (!*seed) {
        if (auto made = create_key(path); !made) return std::unexpected(made.error());
        // Read back from the file and not taken from create_key, since the key in place may be
        // another process's. The new file also goes through the same checks as an old one.
        seed = read_key(path);
        if (!seed) return std::unexpected(seed.error());
        if (!*seed) return std::unexpected("The device key " + path.string() + " disappeared.");
    }
    DeviceKey key = from_seed(**seed);
    sodium_memzero(seed->value().data(), seed->value().size());
    return key;
}

// The derivation is deterministic, so one seed gives the same id and signing key on each start.
DeviceKey DeviceKey::from_seed(const EndpointId::SecretSeed& seed) {
    ensure_sodium();
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
    DeviceKey key(EndpointId::from_secret_seed(seed), secret);
    sodium_memzero(secret.data(), secret.size());
    return key;
}

DeviceKey::DeviceKey(const EndpointId& id,
                     const std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>& key)
    : id_(id), secret_(key) {}

// A copy carries the secret with it, and each object wipes its own bytes when destroyed.
DeviceKey::DeviceKey(const DeviceKey& other) = default;
DeviceKey& DeviceKey::operator=(const DeviceKey& other) = default;

DeviceKey::~DeviceKey() {
    sodium_memzero(secret_.data(), secret_.size());
}

// The result is a detached signature: it does not contain the message, which verify_signature
// needs as well.
std::array<std::uint8_t, signature_bytes> DeviceKey::sign(
    std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, signature_bytes> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

std::optional<std::vector<std::uint8_t>> DeviceKey::open_sealed(
    std::span<const std::uint8_t> sealed) const {
    // Keeps the subtraction below from wrapping. Input of exactly seal_overhead bytes is allowed
    // and can open to an empty message, which differs from no result.
    if (sealed.size() < seal_overhead) return std::nullopt;
    std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> box_public{};
    std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> box_secret{};
    // Sealed boxes work on Curve25519 keys, so both halves of the signing pair are converted;
    // seal_to converts the recipient's public key the same way.
    if (crypto_sign_ed25519_pk_to_curve25519(box_public.data(), id_.key().data()) != 0 ||
        crypto_sign_ed25519_sk_to_curve25519(box_secret.data(), secret_.data()) != 0)
        return std::nullopt;
    std::vector<std::uint8_t> message(sealed.size() - seal_overhead);
    const bool opened = crypto_box_seal_open(message.data(), sealed.data(), sealed.size(),
                                             box_public.data(), box_secret.data()) == 0;
    sodium_memzero(box_secret.data(), box_secret.size());
    if (!opened) return std::nullopt;
    return message;
}

bool verify_signature(const EndpointId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    ensure_sodium();
    // The library call takes only a pointer to the signature and reads a fixed number of bytes, so
    // the length has to be checked here.
    if (signature.size() != signature_bytes) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       signer.key().data()) == 0;
}

// An empty result means failure; it cannot be mistaken for a sealed empty message, which still has
// seal_overhead bytes.
std::vector<std::uint8_t> seal_to(const EndpointId& recipient,
                                  std::span<const std::uint8_t> message) {
    ensure_sodium();
    std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> box_public{};
    std::vector<std::uint8_t> sealed(message.size() + seal_overhead);
    // An endpoint id is a valid point (EndpointId::parse), so this fails only for a key that
    // could never open anything: nothing is sealed to it.
    if (crypto_sign_ed25519_pk_to_curve25519(box_public.data(), recipient.key().data()) != 0)
        return {};
    // The library makes a fresh key pair for each seal, so sealing one message twice gives
    // different bytes, and the result does not tell the recipient who sent it.
    crypto_box_seal(sealed.data(), message.data(), message.size(), box_public.data());
    return sealed;
}

}  // namespace mavo_relay
