// The local S3-compatible server that CTest starts around the tests needing one
// (tests/s3_server.py). TARNWICK_TEST_S3_SERVER names the file in which the server recorded its
// endpoint, bucket and credentials; without it, tests on S3 are skipped.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "storage/s3.h"

namespace tarnwick::testing {

// What the server recorded, name to value; empty when no server is configured.
inline std::map<std::string, std::string> local_s3_state() {
  std::map<std::string, std::string> state;
  const char* state_file = std::getenv("TARNWICK_TEST_S3_SERVER");
  if (state_file == nullptr || *state_file == '\0') return state;
  std::ifstream in(state_file);
  for (std::string line; std::getline(in, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) state[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return state;
}

// The server's settings with a prefix of its own, so that every store opened on the shared
// bucket starts empty; none when no server is configured.
inline std::optional<S3Config> local_s3_config() {
  std::map<std::string, std::string> state = local_s3_state();
  if (!state.contains("endpoint")) return std::nullopt;
  S3Config config;
  config.endpoint = state["endpoint"];
  config.bucket = state["bucket"];
  config.access_key = state["access_key"];
  config.secret_key = state["secret_key"];
  config.region = "us-east-1";
  config.path_style = true;
  std::random_device random;
  config.prefix = "test-" + std::to_string(random()) + "-" + std::to_string(random()) + "/";
  return config;
}

}  // namespace tarnwick::testing
