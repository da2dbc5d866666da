#!/usr/bin/env bash
# Installs what the cloud benchmark (bench/cloud.sh) needs beyond the project's own
# packages: a loopback HTTPS service (nginx-light, which brings the echo module the
# benchmark's service reads request bodies with) and the openssl command for its test
# certificate authority. Neither the build nor the tests need them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/install-deps.sh" nginx-light libnginx-mod-http-echo openssl
