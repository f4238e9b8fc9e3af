/*
 * Fills a host::Components with the pipe name and three factories, for the cloud client, the
 * receipt renderer and the store. None of the three is built here: each lambda does its work when
 * it is called.
 */
#include "wiring.h"

#include <memory>

#include "calverin/build_settings.h"
#include "cloud/client.h"
#include "render/encoder.h"
#include "storage/protector.h"
#include "storage/store.h"

namespace calverin::service {

host::Components ProductionComponents(std::string pipeName) {
  host::Components c;
  c.pipeName = std::move(pipeName);
  // A failed NewClient returns its error from the lambda.
  c.newCloud = []() -> Result<std::shared_ptr<engine::Cloud>> {
    ASSIGN_OR_RETURN(auto client, cloud::NewClient(build::kApiBaseURL, build::kVersion));
    return std::make_shared<cloud::Client>(std::move(client));
  };
  c.newRenderer = [](const std::filesystem::path& dataRoot) -> Result<std::shared_ptr<engine::Encoder>> {
    ASSIGN_OR_RETURN(std::shared_ptr<render::Encoder> encoder, render::NewEncoder(dataRoot));
    return encoder;
  };
  c.newStore = [](const storage::Paths& paths) -> std::shared_ptr<engine::Store> {
    return std::make_shared<storage::Store>(paths, storage::NewMachineProtector());
  };
  return c;
}

}  // namespace calverin::service
