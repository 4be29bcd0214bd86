"""Certificates made fresh for each test session: a trusted CA, an unknown CA, and server
certificates that are good or flawed in one way each (wrong host, expired, not yet valid,
self-signed, from the unknown CA, the name only in the subject), plus one for the https proxy
and one for an origin addressed as [::1]."""

import datetime
import ipaddress
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# Every name the origin answers for; the proxy sends CONNECTs for these to the TLS origin.
SERVED_NAMES = ("www.douyin.com", "other.test", "third.test")


@dataclass
class ServerCert:
    cert_file: Path
    key_file: Path


@dataclass
class Pki:
    ca_file: Path          # the CA the program is told to trust
    unknown_ca_file: Path  # a CA it is never told about
    servers: dict          # profile name -> ServerCert


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write_key(key, path):
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))


def _make_ca(common_name, now):
    key = ec.generate_private_key(ec.SECP256R1())
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    cert = (x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(_name(common_name))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=2))
            .not_valid_after(now + datetime.timedelta(days=60))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(ski, critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def _make_server(issuer, names, not_before, not_after, san=True, addresses=(), usage=ExtendedKeyUsageOID.SERVER_AUTH):
    """issuer: (key, cert) of the signing CA, or None for a certificate that signs itself.
    san=False leaves the names out of the subject alternative names: the first name is then
    only the subject's common name. usage: the one extended key usage it allows."""
    key = ec.generate_private_key(ec.SECP256R1())
    issuer_key, issuer_name = (key, _name(names[0])) if issuer is None else (issuer[0], issuer[1].subject)
    alt_names = ([x509.DNSName(n) for n in names] if san else []) + [
        x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
    builder = (x509.CertificateBuilder()
               .subject_name(_name(names[0]))
               .issuer_name(issuer_name)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before)
               .not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                              critical=False))
    if alt_names:
        builder = builder.add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
    return key, builder.sign(issuer_key, hashes.SHA256())


def make_pki(directory: Path) -> Pki:
    directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    ca_key, ca_cert = _make_ca("clipfetch e2e CA", now)
    unknown_key, unknown_cert = _make_ca("clipfetch e2e unknown CA", now)

    ca, unknown = (ca_key, ca_cert), (unknown_key, unknown_cert)
    valid = (now - day, now + 30 * day)
    profiles = {
        "good": (ca, SERVED_NAMES, *valid, {}),
        "wrong_host": (ca, ("wrong-host.test",), *valid, {}),
        "expired": (ca, SERVED_NAMES, now - 30 * day, now - day, {}),
        "not_yet_valid": (ca, SERVED_NAMES, now + day, now + 30 * day, {}),
        "self_signed": (None, SERVED_NAMES, *valid, {}),
        "unknown_ca": (unknown, SERVED_NAMES, *valid, {}),
        "cn_only": (ca, ("www.douyin.com",), *valid, {"san": False}),
        # Good in every way but its purpose: it may only identify a TLS client.
        "client_only": (ca, SERVED_NAMES, *valid, {"usage": ExtendedKeyUsageOID.CLIENT_AUTH}),
        # The https proxy is addressed as 127.0.0.1.
        "proxy": (ca, ("clipfetch-proxy.test",), *valid, {"addresses": ("127.0.0.1",)}),
        # An origin addressed by the IPv6 literal [::1], which only an IP address entry can match.
        "loopback6": (ca, ("clipfetch-v6.test",), *valid, {"addresses": ("::1",)}),
    }
    servers = {}
    for profile, (issuer, names, start, end, options) in profiles.items():
        key, cert = _make_server(issuer, list(names), start, end, **options)
        cert_file, key_file = directory / f"{profile}.pem", directory / f"{profile}.key"
        cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        _write_key(key, key_file)
        servers[profile] = ServerCert(cert_file, key_file)

    ca_file = directory / "ca.pem"
    ca_file.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    unknown_ca_file = directory / "unknown-ca.pem"
    unknown_ca_file.write_bytes(unknown_cert.public_bytes(serialization.Encoding.PEM))
    return Pki(ca_file, unknown_ca_file, servers)
