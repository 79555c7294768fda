#pragma once
// The application updater: manifest over HTTPS, minisign-verified artifact, installed by renaming a
// verified copy over the target file.
#include <memory>
#include <string>

#include "app/app_handle.hpp"
#include "app/updater_port.hpp"

namespace pelmo::shell::updater {

// Fails when the endpoint is not HTTPS, the key is not a minisign public key or the running
// version is not a semantic version. The target is the running executable unless the endpoints
// name another file.
Result<std::unique_ptr<app::AppUpdater>> make_updater(const app::ServiceEndpoints& endpoints,
                                                      const std::string& current_version);

}  // namespace pelmo::shell::updater
