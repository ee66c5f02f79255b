#include "mqtt/publisher.hpp"

#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core.hpp"
#include "format.hpp"
#include "mqtt/identity.hpp"
#include "mqtt/spool.hpp"

namespace strix::tool {

namespace {

using namespace std::chrono_literals;

constexpr int KEEPALIVE_S = 15;
constexpr auto CONNACK_TIMEOUT = 10s;
// How long the client loop waits for the socket before looking at the
// queue again: the most a reading waits before it is handed over.
constexpr int LOOP_WAIT_MS = 20;
// Messages handed to libmosquitto and not yet acknowledged; libmosquitto's
// own window is 20, beyond which it would queue them out of our sight.
constexpr size_t MAX_IN_FLIGHT = 20;
constexpr auto BACKOFF_FIRST = 500ms;
constexpr auto BACKOFF_MAX = 8s;
// At the end: how long to wait for the broker to take the rest when it
// takes nothing.
constexpr auto DRAIN_PATIENCE = 5s;
constexpr auto GOODBYE_WAIT = 2s;
constexpr auto SPOOL_SYNC_EVERY = 1s;

const char* const STATUS_ONLINE = "online";
const char* const STATUS_OFFLINE = "offline";

std::string reasonOf(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    if (rc == MOSQ_ERR_EAI) return "unknown host";
    std::string s = mosquitto_strerror(rc);
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string connackText(int rc) {
    switch (rc) {
        case 1:
            return "protocol version not accepted";
        case 2:
            return "client identifier rejected";
        case 3:
            return "server unavailable";
        case 4:
            return "bad user name or password";
        case 5:
            return "not authorised";
        default:
            return "code " + std::to_string(rc);
    }
}

struct MosquittoLibrary {
    MosquittoLibrary() { mosquitto_lib_init(); }
    ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
};

void note(const std::string& line) {
    std::fprintf(stderr, "strix-bno055: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

struct MqttPublisher::Impl {
    enum class Link : uint8_t { Down, Connecting, Up };
    enum class State : uint8_t { Waiting, InFlight, Done };
    struct Entry {
        QueuedReading r;
        State st = State::Waiting;
    };
    struct Batch {
        uint64_t first;
        uint64_t last;
        size_t count;
    };

    MqttOptions o;
    MqttUrl url;
    std::string where;
    std::string status_topic;
    std::string id;
    Credentials cred;
    mosquitto* mosq = nullptr;
    std::unique_ptr<Spool> spool;

    // Shared with the sensor thread.
    std::mutex m;
    std::condition_variable cv;
    std::deque<Entry> queue;  // consecutive sequence numbers
    size_t sent_end = 0;      // entries before it were handed over
    uint64_t next_seq = 0;
    long sent = 0;
    long dropped = 0;
    bool finishing = false;
    int spool_error = 0;

    // The client thread's own.
    Link link = Link::Down;
    int connack = -1;
    std::string last_error;  // the library's last error line
    bool disconnected = false;
    std::map<int, Batch> in_flight;
    size_t in_flight_readings = 0;
    std::set<int> early_acks;  // acknowledged before mosquitto_publish returned
    int status_mid = -1;
    bool status_acked = false;
    bool lost = false;  // announced, not yet back
    Clock::time_point lost_at{};
    bool drop_noted = false;
    bool spool_noted = false;
    Clock::time_point progress_at{};
    std::thread thread;

    explicit Impl(const MqttOptions& options) : o(options), url(parseMqttUrl(*options.url)) {
        static MosquittoLibrary library;
        where = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
                std::to_string(url.port);
        status_topic = url.topic + "/status";
        id = clientId(url);
        cred = readCredentials(o, url);
        if (o.spool) {
            spool = std::make_unique<Spool>(*o.spool, static_cast<size_t>(o.queue));
            next_seq = spool->next_seq;
            dropped = spool->dropped_on_load;
            for (const QueuedReading& r : spool->pending) queue.push_back({r, State::Waiting});
            spool->pending.clear();
        }
        freshSession();
        mosq = mosquitto_new(id.c_str(), false, this);
        if (!mosq) throw Failure("cannot create the MQTT client: " + std::string(std::strerror(errno)));
        try {
            configure(mosq);
            mosquitto_will_set(mosq, status_topic.c_str(), static_cast<int>(std::strlen(STATUS_OFFLINE)),
                               STATUS_OFFLINE, 1, true);
            connectNow(mosq);
        } catch (...) {
            mosquitto_destroy(mosq);
            throw;
        }
        link = Link::Up;
        sayOnline();
        progress_at = Clock::now();
        // The sensor loop takes SIGINT and SIGTERM through a signalfd: this
        // thread must not be the one they are delivered to.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        thread = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    ~Impl() {
        stop();
        if (mosq) mosquitto_destroy(mosq);
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(m);
            finishing = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
    }

    void configure(mosquitto* client) {
        mosquitto_connect_callback_set(client,
                                       [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->connack = rc; });
        mosquitto_disconnect_callback_set(
            client, [](mosquitto*, void* self, int) { static_cast<Impl*>(self)->disconnected = true; });
        mosquitto_publish_callback_set(client,
                                       [](mosquitto*, void* self, int mid) { static_cast<Impl*>(self)->acked(mid); });
        if (cred.user &&
            mosquitto_username_pw_set(client, cred.user->c_str(), cred.password ? cred.password->c_str() : nullptr) !=
                MOSQ_ERR_SUCCESS)
            throw Failure("cannot use the MQTT user name");
        mosquitto_log_callback_set(client, [](mosquitto*, void* self, int level, const char* text) {
            // The library's reason for a failed TLS handshake comes only here.
            if (level == MOSQ_LOG_ERR && text) static_cast<Impl*>(self)->last_error = text;
        });
        if (url.tls) {
            if (o.cafile && ::access(o.cafile->c_str(), R_OK) != 0)
                throw Failure("cannot use the CA file " + *o.cafile + ": " + std::strerror(errno));
            const int rc = o.cafile ? mosquitto_tls_set(client, o.cafile->c_str(), nullptr, nullptr, nullptr, nullptr)
                                    : mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc != MOSQ_ERR_SUCCESS)
                throw Failure(o.cafile ? "cannot use the CA file " + *o.cafile + ": " + reasonOf(rc)
                                       : "cannot use the system's CA certificates: " + reasonOf(rc));
        }
    }

    std::string explain(int rc) const {
        std::string why = reasonOf(rc);
        if (rc == MOSQ_ERR_TLS && !last_error.empty()) why += ": " + last_error;
        return why;
    }

    // Connects and waits for the broker's answer; throws Failure.
    void connectNow(mosquitto* client) {
        connack = -1;
        disconnected = false;
        last_error.clear();
        const int rc = mosquitto_connect(client, url.host.c_str(), url.port, KEEPALIVE_S);
        if (rc != MOSQ_ERR_SUCCESS) throw Failure("cannot reach the MQTT broker " + where + ": " + explain(rc));
        const auto until = Clock::now() + CONNACK_TIMEOUT;
        while (connack < 0) {
            const int lrc = mosquitto_loop(client, LOOP_WAIT_MS, 1);
            if (connack >= 0) break;
            if (lrc == MOSQ_ERR_TLS) throw Failure("cannot reach the MQTT broker " + where + ": " + explain(lrc));
            if (lrc != MOSQ_ERR_SUCCESS || disconnected)
                throw Failure("the MQTT broker " + where + " closed the connection before accepting it (" +
                              explain(lrc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : lrc) + ")");
            if (Clock::now() > until) throw Failure("the MQTT broker " + where + " did not answer");
        }
        if (connack != 0)
            throw Failure("the MQTT broker " + where + " refused the connection: " + connackText(connack));
    }

    // A session left by an earlier run may hold QoS 2 message IDs awaiting
    // release, which this run's first messages reuse; the protocol lets a
    // broker take those for repeats and discard them (Mosquitto compares the
    // content, others need not): start from a clean session, then keep it.
    void freshSession() {
        mosquitto* fresh = mosquitto_new(id.c_str(), true, this);
        if (!fresh) throw Failure("cannot create the MQTT client: " + std::string(std::strerror(errno)));
        try {
            configure(fresh);
            connectNow(fresh);
        } catch (...) {
            mosquitto_destroy(fresh);
            throw;
        }
        mosquitto_disconnect(fresh);
        for (int i = 0; i < 10 && mosquitto_loop(fresh, LOOP_WAIT_MS, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
        mosquitto_destroy(fresh);
    }

    void sayOnline() {
        status_acked = false;
        mosquitto_publish(mosq, &status_mid, status_topic.c_str(), static_cast<int>(std::strlen(STATUS_ONLINE)),
                          STATUS_ONLINE, 1, true);
    }

    // The sensor thread.
    void push(double t, const BNO055::AllData& d) {
        std::lock_guard<std::mutex> lock(m);
        const QueuedReading r{next_seq++, t, d};
        if (spool && !spool->append(r) && spool_error == 0) spool_error = errno != 0 ? errno : EIO;
        if (queue.size() >= static_cast<size_t>(o.queue)) {
            queue.pop_front();
            ++dropped;
            if (sent_end > 0) --sent_end;
        }
        queue.push_back({r, State::Waiting});
    }

    void acked(int mid) {
        if (mid == status_mid) {
            status_acked = true;
            return;
        }
        const auto it = in_flight.find(mid);
        if (it == in_flight.end()) {
            early_acks.insert(mid);
            return;
        }
        const Batch b = it->second;
        in_flight.erase(it);
        in_flight_readings -= b.count;
        progress_at = Clock::now();
        std::lock_guard<std::mutex> lock(m);
        if (!queue.empty()) {
            const uint64_t front = queue.front().r.seq;
            for (uint64_t s = std::max(b.first, front); s <= b.last && s - front < queue.size(); ++s) {
                Entry& e = queue[s - front];
                if (e.st != State::Done) {
                    e.st = State::Done;
                    ++sent;
                }
            }
        }
        while (!queue.empty() && queue.front().st == State::Done) {
            queue.pop_front();
            if (sent_end > 0) --sent_end;
        }
    }

    std::string payload(const std::vector<QueuedReading>& rs) const {
        const bool array = o.batch > 1;
        std::string p = array ? "[" : "";
        for (const QueuedReading& r : rs) {
            if (p.size() > 1) p += ',';
            const std::string obj = jsonObject(r.time_s, r.data);
            p += "{\"seq\":" + std::to_string(r.seq) + "," + obj.substr(1);
        }
        if (array) p += ']';
        return p;
    }

    void sendWhatCan() {
        const size_t batch = static_cast<size_t>(o.batch);
        const size_t reading_window = std::max(batch, static_cast<size_t>(o.queue) / 2);
        while (in_flight.size() < MAX_IN_FLIGHT) {
            std::vector<QueuedReading> rs;
            {
                std::lock_guard<std::mutex> lock(m);
                if (!in_flight.empty() && in_flight_readings + batch > reading_window) return;
                size_t i = sent_end;
                for (; i < queue.size() && rs.size() < batch; ++i) {
                    if (queue[i].st == State::Waiting) rs.push_back(queue[i].r);
                }
                if (rs.empty() || (rs.size() < batch && !finishing)) return;
                for (size_t k = sent_end; k < i; ++k) {
                    if (queue[k].st == State::Waiting) queue[k].st = State::InFlight;
                }
                sent_end = i;
            }
            const std::string p = payload(rs);
            int mid = 0;
            const int rc =
                mosquitto_publish(mosq, &mid, url.topic.c_str(), static_cast<int>(p.size()), p.data(), o.qos, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                requeue(rs.front().seq, rs.back().seq);
                return;
            }
            in_flight[mid] = {rs.front().seq, rs.back().seq, rs.size()};
            in_flight_readings += rs.size();
            if (early_acks.erase(mid) > 0) acked(mid);
        }
    }

    // Readings handed over that libmosquitto will not send: waiting again.
    void requeue(uint64_t first, uint64_t last) {
        std::lock_guard<std::mutex> lock(m);
        if (queue.empty()) return;
        const uint64_t front = queue.front().r.seq;
        for (uint64_t s = std::max(first, front); s <= last && s - front < queue.size(); ++s) {
            Entry& e = queue[s - front];
            if (e.st == State::InFlight) e.st = State::Waiting;
        }
        if (first <= front)
            sent_end = 0;
        else
            sent_end = std::min<size_t>(sent_end, first - front);
    }

    void linkLost(int rc) {
        link = Link::Down;
        if (o.qos == 0) {
            // libmosquitto forgets QoS 0 messages with the connection.
            for (const auto& [mid, b] : in_flight) requeue(b.first, b.last);
            in_flight.clear();
            in_flight_readings = 0;
        }
        if (lost) return;
        lost = true;
        lost_at = Clock::now();
        note("lost the MQTT broker " + where + " (" + reasonOf(rc) + "); readings wait in the queue");
    }

    void linkBack() {
        link = Link::Up;
        sayOnline();
        if (!lost) return;
        lost = false;
        drop_noted = false;
        size_t queued;
        long sent_so_far;
        {
            std::lock_guard<std::mutex> lock(m);
            queued = queue.size();
            sent_so_far = sent;
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      "the MQTT broker %s is back after %.1f s: %zu readings queued, %ld sent so far", where.c_str(),
                      std::chrono::duration<double>(Clock::now() - lost_at).count(), queued, sent_so_far);
        note(line);
    }

    void noteTroubles() {
        long d;
        int spool_err;
        {
            std::lock_guard<std::mutex> lock(m);
            d = dropped;
            spool_err = spool_error;
        }
        if (d > 0 && !drop_noted) {
            drop_noted = true;
            note("the MQTT queue is full (" + std::to_string(o.queue) + " readings): the oldest are dropped");
        }
        if (spool_err != 0 && !spool_noted) {
            spool_noted = true;
            note("cannot write the spool " + *o.spool + ": " + std::strerror(spool_err) +
                 "; readings wait in memory only");
        }
    }

    bool drained() {
        std::lock_guard<std::mutex> lock(m);
        return queue.empty();
    }

    void run() {
        auto backoff = std::chrono::duration_cast<Clock::duration>(BACKOFF_FIRST);
        auto next_attempt = Clock::now();
        auto connecting_since = Clock::now();
        auto synced_at = Clock::now();
        uint64_t marked = UINT64_MAX;
        bool unsynced = false;
        bool finish_seen = false;
        std::minstd_rand jitter(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        for (;;) {
            bool fin;
            {
                std::lock_guard<std::mutex> lock(m);
                fin = finishing;
            }
            if (fin && !finish_seen) {
                finish_seen = true;
                progress_at = Clock::now();
            }
            if (fin && (drained() || Clock::now() - progress_at > DRAIN_PATIENCE)) break;
            if (link == Link::Down) {
                if (Clock::now() < next_attempt) {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait_until(lock, next_attempt, [&] { return finishing != fin; });
                    continue;
                }
                connack = -1;
                disconnected = false;
                // Not blocking: a broker behind a dead route would hold the thread for the
                // length of a TCP connect timeout, and with it the end of the run.
                const int rc = mosquitto_reconnect_async(mosq);
                if (rc == MOSQ_ERR_SUCCESS) {
                    link = Link::Connecting;
                    connecting_since = Clock::now();
                } else {
                    // Spread the attempts of a fleet that lost the same broker.
                    const auto spread = backoff * static_cast<int>(75 + jitter() % 50) / 100;
                    next_attempt = Clock::now() + spread;
                    backoff = std::min(backoff * 2, std::chrono::duration_cast<Clock::duration>(BACKOFF_MAX));
                }
            } else {
                if (link == Link::Up) sendWhatCan();
                const int rc = mosquitto_loop(mosq, LOOP_WAIT_MS, 1);
                if (link == Link::Connecting && connack == 0) {
                    backoff = std::chrono::duration_cast<Clock::duration>(BACKOFF_FIRST);
                    linkBack();
                } else if (rc != MOSQ_ERR_SUCCESS || disconnected || (link == Link::Connecting && connack > 0) ||
                           (link == Link::Connecting && Clock::now() - connecting_since > CONNACK_TIMEOUT)) {
                    if (link == Link::Connecting) mosquitto_disconnect(mosq);
                    linkLost(rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST);
                    next_attempt = Clock::now() + backoff;
                    backoff = std::min(backoff * 2, std::chrono::duration_cast<Clock::duration>(BACKOFF_MAX));
                }
            }
            noteTroubles();
            if (spool) {
                uint64_t mark;
                {
                    std::lock_guard<std::mutex> lock(m);
                    mark = queue.empty() ? next_seq : queue.front().r.seq;
                }
                if (mark != marked) {
                    spool->markDone(mark);
                    marked = mark;
                    unsynced = true;
                }
                if (unsynced && Clock::now() - synced_at >= SPOOL_SYNC_EVERY) {
                    spool->sync();
                    synced_at = Clock::now();
                    unsynced = false;
                }
            }
        }
        goodbye();
        if (spool) {
            std::lock_guard<std::mutex> lock(m);
            spool->markDone(queue.empty() ? next_seq : queue.front().r.seq);
            spool->sync();
        }
    }

    // A clean end: "offline" by hand, since the broker keeps the will for
    // links that die.
    void goodbye() {
        if (link != Link::Up) return;
        status_acked = false;
        mosquitto_publish(mosq, &status_mid, status_topic.c_str(), static_cast<int>(std::strlen(STATUS_OFFLINE)),
                          STATUS_OFFLINE, 1, true);
        const auto until = Clock::now() + GOODBYE_WAIT;
        while (!status_acked && Clock::now() < until) {
            if (mosquitto_loop(mosq, LOOP_WAIT_MS, 1) != MOSQ_ERR_SUCCESS) return;
        }
        mosquitto_disconnect(mosq);
        mosquitto_loop(mosq, LOOP_WAIT_MS, 1);
    }

    int finish() {
        stop();
        long s, q, d;
        {
            std::lock_guard<std::mutex> lock(m);
            s = sent;
            q = static_cast<long>(queue.size());
            d = dropped;
        }
        std::string line = "MQTT: " + std::to_string(s) + " readings sent, " + std::to_string(q) + " queued, " +
                           std::to_string(d) + " dropped";
        if (q > 0) line += spool ? " (the queued wait in " + *o.spool + " for the next run)" : " (the queued are lost)";
        note(line);
        return q > 0 || d > 0 ? EXIT_FAILED : EXIT_OK;
    }
};

MqttPublisher::MqttPublisher(const MqttOptions& options) : impl_(std::make_unique<Impl>(options)) {}

MqttPublisher::~MqttPublisher() = default;

void MqttPublisher::publish(double time_s, const BNO055::AllData& data) {
    impl_->push(time_s, data);
}

int MqttPublisher::finish() {
    return impl_->finish();
}

int runWithMqtt(const MqttOptions& options, const std::function<int(MqttPublisher*)>& stream) {
    if (!options.url) return stream(nullptr);
    MqttPublisher publisher(options);
    int status;
    try {
        status = stream(&publisher);
    } catch (...) {
        publisher.finish();
        throw;
    }
    const int delivery = publisher.finish();
    return status != EXIT_OK ? status : delivery;
}

}  // namespace strix::tool
