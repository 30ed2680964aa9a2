# The lowest layer: constant-time comparison of secrets from OpenSSL's libcrypto.
qv_link(qv_base OpenSSL::Crypto)
