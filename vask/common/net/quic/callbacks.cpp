// ngtcp2's callbacks into a connection. They run inside ngtcp2 calls made with the connection's lock held; each
// records what happened and wakes the waiters concerned. None writes a packet: the flush that follows every
// ngtcp2 call does.
#include <algorithm>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "vask/common/net/quic/detail/core.h"
#include "vask/common/net/quic/detail/qlog.h"

namespace vask::common::quic::detail {

namespace {

// Every callback below reads its connection back from ngtcp2's user data, so that pointer must be
// the ConnectionCore the callbacks serve.
ConnectionCore* core(void* user) { return static_cast<ConnectionCore*>(user); }

// ngtcp2's rand hook returns nothing, so the bytes come straight from GnuTLS's random generator
// with no result passed back.
void random_bytes(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The new id gets `cidlen` random bytes, and its stateless reset token gets
// NGTCP2_STATELESS_RESET_TOKENLEN more. If either draw fails, the hook returns
// NGTCP2_ERR_CALLBACK_FAILURE, which fails the ngtcp2 call that asked for the id. `datalen` is set
// only once the id bytes are in.
int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

}  // namespace

// The table starts value-initialised, so any hook left unset stays null. The handshake, packet
// protection, retry, key update and version hooks come ready-made from ngtcp2's GnuTLS crypto
// helpers. Each other hook forwards to a ConnectionCore method and returns 0, which lets the
// ngtcp2 call go on.
ngtcp2_callbacks ConnectionCore::callbacks() {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = random_bytes;
    cb.get_new_connection_id = new_connection_id;
    // The session's first streams may go with our Finished, a round trip before the handshake is confirmed: no
    // request waits for the server's HANDSHAKE_DONE.
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
        core(user)->on_handshake_completed();
        return 0;
    };
    // The connection counts as established once the handshake is confirmed (HANDSHAKE_DONE received): from then
    // on an application close travels as such, not as the handshake-level APPLICATION_ERROR.
    cb.handshake_confirmed = [](ngtcp2_conn*, void* user) {
        core(user)->on_handshake_confirmed();
        return 0;
    };
    cb.stream_open = [](ngtcp2_conn*, std::int64_t stream_id, void* user) {
        core(user)->on_stream_open(stream_id);
        return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) {
        core(user)->on_recv_stream_data(flags, stream_id, data, len);
        return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                     std::uint64_t len, void* user, void*) {
        core(user)->on_acked_stream_data(stream_id, offset, len);
        return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        core(user)->on_stream_close(stream_id);
        return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user,
                         void*) {
        core(user)->on_stream_reset(stream_id, code);
        return 0;
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
        core(user)->on_extend_max_local_streams();
        return 0;
    };
    // New unidirectional stream credit is handled like bidirectional credit: both only wake the
    // waiters for opening a stream.
    cb.extend_max_local_streams_uni = cb.extend_max_local_streams_bidi;
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        core(user)->on_extend_max_stream_data(stream_id);
        return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
        core(user)->on_recv_datagram(data, len);
        return 0;
    };
    cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
        // A stateless reset is only recorded as a flag here; this hook wakes nobody.
        core(user)->stateless_reset_ = true;
        return 0;
    };
    return cb;
}

// Both waiter groups wake so that openers can start streams now, before confirmation.
// `probes_after_` is set kProbeHold past the current time.
void ConnectionCore::on_handshake_completed() {
    handshake_completed_ = true;
    hold_for_streams_ = true;
    probes_after_ = now_ts() + library_duration(kProbeHold);
    state_wait_->notify_all();
    open_wait_->notify_all();
}

void ConnectionCore::on_handshake_confirmed() {
    // Only a connection still Handshaking moves to Established; any other phase is left as it is.
    if (phase_ == Phase::Handshaking) phase_ = Phase::Established;
    lone_ack_hold_until_ = Clock::now() + kConfirmAckHold;
    // The idle time-out in force is the shorter of both sides' (0: none); keep-alive PINGs stay well inside it.
    if (keep_alive_.count() > 0) {
        const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
        std::uint64_t idle = local_idle_timeout_;
        if (rp && rp->max_idle_timeout && (idle == 0 || rp->max_idle_timeout < idle)) idle = rp->max_idle_timeout;
        auto interval = static_cast<std::uint64_t>(keep_alive_.count()) * NGTCP2_MILLISECONDS;
        if (idle) interval = std::min<std::uint64_t>(interval, std::max<std::uint64_t>(idle / 3, NGTCP2_MILLISECONDS));
        ngtcp2_conn_set_keep_alive_timeout(conn_, interval);
    }
    state_wait_->notify_all();
    open_wait_->notify_all();
}

void ConnectionCore::on_stream_open(std::int64_t stream_id) {
    // A stream already in the map, such as one opened on our side, is not registered twice.
    if (streams_.count(stream_id)) return;
    // In QUIC stream ids, bit 0x2 clear marks a bidirectional stream.
    const bool bidi = (stream_id & 0x2) == 0;
    auto s = std::make_shared<StreamState>(stream_id, /*opened_locally=*/false, bidi, make_wait_point(mu_));
    streams_.emplace(stream_id, s);
    if (bidi) {
        incoming_bi_.push_back(std::move(s));
        accept_bi_wait_->notify_all();
    } else {
        incoming_uni_.push_back(std::move(s));
        accept_uni_wait_->notify_all();
    }
}

void ConnectionCore::on_recv_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                                         std::size_t len) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    auto s = it->second;
    // Data is counted as consumed even though it is dropped; otherwise its flow-control credit
    // would never return to the peer.
    if (s->recv_stopped) {
        // Data after our STOP_SENDING: give the credit back at once and drop it.
        pending_consumed_.emplace_back(stream_id, len);
    } else if (len > 0) {
        s->recv_chunks.push_back(Bytes::copy_from(std::span(data, len)));
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        s->recv_fin = true;
        peer_uni_ended_locked(stream_id);
    }
    s->wait->notify_all();
}

void ConnectionCore::on_acked_stream_data(std::int64_t stream_id, std::uint64_t offset, std::uint64_t len) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    // This passes the end of the acknowledged range: offset 100 with len 50 gives 150.
    it->second->release_acked(offset + len);
    it->second->wait->notify_all();
}

void ConnectionCore::on_stream_close(std::int64_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;  // already over for us
    auto s = it->second;
    // A stream closing before its receive side saw a FIN, a peer reset or a stop of ours gets
    // reset code 0, so its reader sees an end. Nothing more can be sent on a closed stream, so its
    // unsent bytes go.
    if (s->has_recv && !s->recv_fin && !s->recv_reset && !s->recv_stopped) s->recv_reset = 0;
    s->send_buf.clear();
    stream_over_locked(s);
}

void ConnectionCore::on_stream_reset(std::int64_t stream_id, std::uint64_t code) {
    auto it = streams_.find(stream_id);
    // Only the first reset code on a stream counts; a later reset neither changes it nor wakes
    // anyone.
    if (it == streams_.end() || it->second->recv_reset) return;
    it->second->recv_reset = code;
    it->second->wait->notify_all();
    peer_uni_ended_locked(stream_id);
}

void ConnectionCore::on_extend_max_local_streams() { open_wait_->notify_all(); }

void ConnectionCore::on_extend_max_stream_data(std::int64_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    // With more credit, the stream is no longer blocked. It goes back into `ready_` only when it
    // has something to send, so the next flush writes it.
    it->second->blocked = false;
    if (it->second->wants_send()) ready_.insert(stream_id);
}

void ConnectionCore::on_recv_datagram(const std::uint8_t* data, std::size_t len) {
    ++received_datagrams_;
    dgram_in_.push_back(Bytes::copy_from(std::span(data, len)));
    // The queue keeps at most kMaxReceivedDatagrams and drops the oldest on overflow. With a bound
    // of 4, the fifth unread arrival pushes out the first. `received_datagrams_` still counts
    // every arrival.
    if (dgram_in_.size() > kMaxReceivedDatagrams) dgram_in_.pop_front();
    datagram_wait_->notify_all();
}

// The qlog text is scanned for its events. Packet counters add up the sent and lost packets it
// reports, and each STOP_SENDING it shows from the peer is applied to its stream with that
// stream's code.
void ConnectionCore::on_qlog(std::string_view text) {
    auto events = scan_qlog(text);
    sent_packets_ += events.packets_sent;
    lost_packets_ += events.packets_lost;
    for (auto [stream_id, code] : events.stop_sending) peer_stopped_locked(stream_id, code);
}

}  // namespace vask::common::quic::detail
