// A plain libmosquitto client over TLS, the baseline beside the agent: it
// publishes commands and, as a subscriber, stamps each message's arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace quillmere::bench {

using Clock = std::chrono::steady_clock;

class MqttClient {
 public:
  // Connects to host:port verifying the broker against `ca_file`, and starts
  // the library's network thread. Call from a thread inside the broker's
  // network namespace. Throws std::runtime_error on failure.
  MqttClient(const std::string& id, const std::string& host, int port, const std::string& ca_file);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Subscribes with QoS 1 and waits for the broker's answer.
  void Subscribe(const std::string& topic);
  // Queues a QoS 1 publication; returns at once.
  void Publish(const std::string& topic, const std::string& payload);
  // When the message whose payload contains `key` (and `also`) arrived,
  // waiting up to `timeout` for it.
  std::optional<Clock::time_point> Arrival(const std::string& key,
                                           std::chrono::milliseconds timeout,
                                           const std::string& also = "");

 private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*);

  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  // Arrivals by payload; the benchmark pops each one it waited for.
  std::map<std::string, Clock::time_point> arrived_;
};

}  // namespace quillmere::bench
