#pragma once

// The HTTP administration port: "/reload" and "/version".

namespace app {

// Starts the HTTP administration task beside the rest and returns at once.
void StartHTTPAdmin();

}  // namespace app
