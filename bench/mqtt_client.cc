/*
 * Wraps libmosquitto for benchmarks: construction connects over TLS and starts the library's
 * network thread, which then calls the static callbacks with `this` as user data. Those callbacks
 * and the caller's thread share `arrived_` and `subscribed_` under `mu_`, and `cv_` wakes
 * `Subscribe` and `Arrival` when either changes. Construct first, then `Subscribe`, `Publish` and
 * `Arrival` in any order.
 */
#include "mqtt_client.h"

#include <mosquitto.h>

#include <stdexcept>

namespace quillmere::bench {

MqttClient::MqttClient(const std::string& id, const std::string& host, int port,
                       const std::string& ca_file) {
  // The function-local static runs `mosquitto_lib_init` once per process, however many clients are
  // built.
  static const int init = mosquitto_lib_init();
  (void)init;
  // Passing `this` as user data is what lets the static callbacks reach this object.
  mosq_ = mosquitto_new(id.c_str(), true, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new failed");
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &MqttClient::OnSubscribe);
  int rc = mosquitto_tls_set(mosq_, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  // Each step runs only if the previous one succeeded, so the first error code is the one
  // reported.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect(mosq_, host.c_str(), port, 30);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("mqtt client: ") + mosquitto_strerror(rc));
  }
}

MqttClient::~MqttClient() {
  // Disconnecting first lets the network thread leave its loop, so `mosquitto_loop_stop` without
  // force can join it.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  // The time is taken before locking, so waiting for the mutex is not counted in the arrival time.
  auto now = Clock::now();
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard lock(c->mu_);
  // Keyed by payload; `emplace` keeps the first arrival if the same payload comes twice.
  c->arrived_.emplace(
      std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)),
      now);
  c->cv_.notify_all();
}

void MqttClient::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard lock(c->mu_);
  c->subscribed_ = true;
  c->cv_.notify_all();
}

void MqttClient::Subscribe(const std::string& topic) {
  int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("subscribe: ") + mosquitto_strerror(rc));
  }
  std::unique_lock lock(mu_);
  // Returns as soon as `subscribed_` is true, or throws after 10 s with no acknowledgement.
  if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; })) {
    throw std::runtime_error("subscribe: no answer from the broker");
  }
}

void MqttClient::Publish(const std::string& topic, const std::string& payload) {
  int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("publish: ") + mosquitto_strerror(rc));
  }
}

std::optional<Clock::time_point> MqttClient::Arrival(const std::string& key,
                                                     std::chrono::milliseconds timeout,
                                                     const std::string& also) {
  std::unique_lock lock(mu_);
  auto found = [&] {
    for (auto it = arrived_.begin(); it != arrived_.end(); ++it) {
      // An empty `also` matches every payload. Of several matches, the one whose payload sorts
      // first is taken.
      if (it->first.find(key) != std::string::npos && it->first.find(also) != std::string::npos) {
        return it;
      }
    }
    return arrived_.end();
  };
  std::map<std::string, Clock::time_point>::iterator it;
  // The predicate stores the match in `it` so the code below can read and erase it.
  if (!cv_.wait_for(lock, timeout, [&] { return (it = found()) != arrived_.end(); })) {
    return std::nullopt;
  }
  auto t = it->second;
  // Erasing means each arrival is returned at most once.
  arrived_.erase(it);
  return t;
}

}  // namespace quillmere::bench
