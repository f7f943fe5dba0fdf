// Streaming cipher unit: one container's payload fed in pieces of any size, the key derived once.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "block_runner.h"
#include "cipher.h"
#include "container.h"
#include "format.h"
#include "talvik.h"

namespace talvik {

// Ciphers a payload that arrives in pieces of any size, carrying bytes that do not yet fill a
// 1024-byte block over to the next call. The begin functions derive the key, then write or check
// the container header and hand out a stream. The caller feeds it through update, ends with
// finish, and frees it. The block number comes from the running offset, so pieces must arrive in
// payload order unless a seek moves that offset. Calls on one stream change shared state without a
// lock.
class CipherStream {
  public:
    CipherStream(const std::string& key, bool decrypt, int32_t threads)
        // Below 1: one worker per hardware thread, as the file jobs count them.
        : key_(key), cipher_(key), decrypt_(decrypt),
          threads_(threads >= 1 ? threads : hardware_threads()) {}

    // The same key the other way round, at payload offset 0.
    CipherStream* reversed() const { return new CipherStream(key_, !decrypt_, threads_); }

    // Exactly what the next update of len bytes will write, so a caller can size dst: with 1000
    // bytes held and len 1100, 2100 / 1024 gives two blocks, 2048 bytes.
    uint64_t output_size(uint64_t len) const { return (held_ + len) / kBlockSize * kBlockSize; }

    // With 1000 bytes held and len 1100, 24 bytes complete the held block, 1024 go straight from
    // src, and 52 stay held. Output then runs ahead of the input consumed, so dst must not overlap
    // src while bytes are held.
    uint64_t update(const uint8_t* src, uint64_t len, uint8_t* dst) {
        if (len == 0) return 0;  // src may then be null, which no memcpy may be given
        uint64_t written = 0;
        if (held_ > 0) {
            const uint64_t taken = std::min(len, kBlockSize - held_);
            std::memcpy(held_block_.data() + held_, src, taken);
            held_ += taken;
            src += taken;
            len -= taken;
            // Still short of a block: the piece is wholly absorbed and dst is untouched.
            if (held_ < kBlockSize) return 0;
            transform(held_block_.data(), dst, kBlockSize);
            held_ = 0;
            written = kBlockSize;
        }
        const uint64_t whole = len / kBlockSize * kBlockSize;
        transform(src, dst + written, whole);
        written += whole;
        // Less than a block is left here, so held_ stays within 0..1023 between calls.
        held_ = len - whole;
        std::memcpy(held_block_.data(), src + whole, held_);
        return written;
    }

    uint64_t held() const { return held_; }

    // Ciphers the short last block, at most 1023 bytes, or nothing if none are held. Afterwards
    // position_ may lie inside a block, so feeding more payload first needs a seek to a block
    // boundary.
    uint64_t finish(uint8_t* dst) {
        const uint64_t n = held_;
        transform(held_block_.data(), dst, n);
        held_ = 0;
        return n;
    }

    // Counts the payload taken in, including held bytes that have not been written out yet.
    uint64_t position() const { return position_ + held_; }

    // The passes restart at each block's first byte, so only multiples of 1024 are accepted; a
    // refused seek changes nothing. Held bytes are dropped without being output.
    bool seek(uint64_t offset) {
        if (offset % kBlockSize != 0) return false;
        secure_wipe(held_block_.data(), held_);
        held_ = 0;
        position_ = offset;
        return true;
    }

    ~CipherStream() {
        // The whole array is wiped, not just held_ bytes, because earlier blocks leave their
        // contents behind. cipher_ wipes its own copy of the key.
        secure_wipe(held_block_.data(), held_block_.size());
        secure_wipe(key_.data(), key_.size());
    }

  private:
    // `len` bytes from the running offset, which then moves past them.
    void transform(const uint8_t* src, uint8_t* dst, uint64_t len) {
        if (len == 0) return;
        // Block numbers wrap in 32 bits.
        const auto first = static_cast<int32_t>(static_cast<uint32_t>(position_ / kBlockSize));
        // The runner works in place, hence the copy into dst first. A single block cannot be
        // shared out, so it stays on this thread.
        if (threads_ > 1 && len > kBlockSize) {
            if (src != dst) std::memmove(dst, src, len);
            run_blocks_parallel(dst, len, cipher_, first, decrypt_, threads_);
        } else if (decrypt_) {
            cipher_.decrypt(src, dst, len, first);
        } else {
            cipher_.encrypt(src, dst, len, first);
        }
        position_ += len;
    }

    // Kept beside the cipher because reversed() needs the key string to build the opposite stream.
    std::string key_;
    const BlockCipher cipher_;
    const bool decrypt_;
    const int32_t threads_;
    uint64_t position_ = 0;  // payload offset of the first held byte
    uint64_t held_ = 0;
    std::array<uint8_t, kBlockSize> held_block_{};
};

namespace {

bool cancelled(const JobControl* control) { return control != nullptr && control->cancelled(); }

// Derives the key material, or says why not: the control was cancelled (at any point of a short
// hash too), or the cost cannot be hashed, which is `unusable_cost`.
Outcome derive(const char* password, int32_t cost, const std::string& salt, KeyMaterial& km,
               JobControl* control, Outcome unusable_cost) {
    const bool derived = derive_key_material(password, cost, salt, km, control);
    // Asked before the result is looked at, so a cancelled job reports kCancelled even when the
    // derivation succeeded.
    if (cancelled(control)) return Outcome::kCancelled;
    return derived ? Outcome::kOk : unusable_cost;
}

}  // namespace

// On success the caller owns both results: the header comes from malloc and the stream goes to
// free_cipher_stream. On any other outcome the out parameters are left unset.
Outcome begin_encrypt_stream(const char* password, int32_t cost, const char* salt,
                             int32_t threads, JobControl* control, CipherStream** out,
                             uint8_t** header, uint64_t* header_len) {
    const std::string salt_text = salt != nullptr ? std::string(salt) : make_container_salt();
    KeyMaterial km;
    const Outcome derived = derive(password, cost, salt_text, km, control, Outcome::kUnusableCost);
    if (derived != Outcome::kOk) return derived;
    if (km.verifier.size() > kMaxVerifierLength) return Outcome::kUnrecordableVerifier;
    const std::string bytes = make_container_header(salt_text, cost, km.verifier);
    // Held by unique_ptr so that a failed malloc below does not leak the stream.
    auto stream = std::make_unique<CipherStream>(km.key, false, threads);
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, bytes.data(), bytes.size());
    *header = copy;
    *header_len = bytes.size();
    *out = stream.release();
    return Outcome::kOk;
}

Outcome begin_decrypt_stream(const uint8_t* header, uint64_t header_len, const char* password,
                             int32_t threads, JobControl* control, CipherStream** out,
                             uint64_t* header_size) {
    HeaderLayout layout;
    if (parse_container_header(header, header_len, &layout) != Outcome::kOk) {
        return Outcome::kMalformed;
    }
    const std::string salt(reinterpret_cast<const char*>(header + layout.salt_at),
                           layout.salt_length);
    // A view into the caller's header, which must stay in place until the comparison below.
    const std::string_view verifier(reinterpret_cast<const char*>(header + layout.verifier_at),
                                    layout.verifier_length);
    KeyMaterial km;
    // A container that records a cost naming no rounds is no usable container.
    const Outcome derived =
        derive(password, layout.cost, salt, km, control, Outcome::kMalformed);
    if (derived != Outcome::kOk) return derived;
    // Checked before a stream exists, so a wrong password never yields payload bytes.
    if (!constant_time_equal(km.verifier, verifier)) return Outcome::kWrongPassword;
    *out = new CipherStream(km.key, true, threads);
    if (header_size != nullptr) *header_size = layout.size;
    return Outcome::kOk;
}

void free_cipher_stream(CipherStream* stream) { delete stream; }

// The new stream starts at offset 0 with nothing held and is freed separately; the source stream
// is unchanged.
CipherStream* reverse_cipher_stream(const CipherStream* stream) { return stream->reversed(); }

uint64_t cipher_stream_output_size(const CipherStream* stream, uint64_t len) {
    return stream->output_size(len);
}

uint64_t cipher_stream_update(CipherStream* stream, const uint8_t* src, uint64_t len,
                              uint8_t* dst) {
    return stream->update(src, len, dst);
}

uint64_t cipher_stream_held(const CipherStream* stream) { return stream->held(); }

uint64_t cipher_stream_finish(CipherStream* stream, uint8_t* dst) { return stream->finish(dst); }

uint64_t cipher_stream_position(const CipherStream* stream) { return stream->position(); }

int32_t cipher_stream_seek(CipherStream* stream, uint64_t offset) {
    return stream->seek(offset) ? kOk : kFailure;
}

}  // namespace talvik
