// A program that the installed qob builds on this machine signs and
// verifies with ML-DSA-65 and agrees on an ML-KEM-768 secret: qob's link
// command finds liboqs (or, without one, the layer installed beside the
// toolchain) through pkg-config, with no environment variable set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qob_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qob_test::Lines;
using qob_test::Quote;
using qob_test::QobRun;
using qob_test::Shell;
using Strings = std::vector<std::string>;

namespace {

// The package name becomes the name of the built program, dist/signer, and the entry must match
// the source file that the test writes next to it.
const char kManifest[] = "package \"signer\"\nentry \"main.qo\"\n";

// A raw string, so the quotes and escapes reach the compiler exactly as written. The program
// prints one line for each result, and the test compares those lines in order.
const char kMain[] = R"(/* main.qo - signs, verifies and encapsulates with the runtime. */
static qo_value w(const char *s) { return (qo_value)(uintptr_t)s; }

static void say(const char *what, qo_value n)
{
    println(str_concat(w(what), native_int_to_str(n)));
}

int main(int argc, char **argv)
{
    qo_runtime_init_args(argc, argv);
    qo_value message = w("signed by a program that qob built");
    qo_value pair = pq_keygen_signature();
    qo_value pk = json_get(pair, w("public_key"));
    qo_value sig = pq_sign(json_get(pair, w("secret_key")), message);
    say("signature hex digits: ", str_len(sig));
    say("verify: ", pq_verify(pk, message, sig));
    say("verify another message: ", pq_verify(pk, w("another message"), sig));

    qo_value kem = pq_kem_keygen();
    qo_value enc = pq_kem_encaps(json_get(kem, w("public_key")));
    qo_value ss = pq_kem_decaps(json_get(kem, w("secret_key")), json_get(enc, w("ciphertext")));
    say("kem secrets agree: ", str_eq(ss, json_get(enc, w("shared_secret"))));
    return 0;
}
)";

TEST(QobSign, InstalledToolchainBuildsASigningProgram) {
    // The child processes inherit this environment. A path left over from the developer's shell
    // could otherwise let the link succeed without qob finding the library by itself.
    unsetenv("PKG_CONFIG_PATH");
    qo_test::TempDir tmp;
    const std::string prefix = tmp.file("toolchain"), project = tmp.file("signer");
    // Installs into a temporary prefix, so the test uses the toolchain as a user would get it and
    // leaves the machine's own directories alone.
    QobRun install = Shell(tmp.path(), Quote(QOB_CMAKE) + " --install " + Quote(QOB_BUILD_DIR) + " --prefix " +
                                           Quote(prefix) + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
#ifdef QO_OQS_LAYER
    // EXPECT rather than ASSERT, so that one run names every file that was not installed.
    for (const char *f : {"lib/liboqs.a", "lib/pkgconfig/liboqs.pc", "include/oqs/oqs.h", "include/oqs/kem.h"})
        EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
#endif
    fs::create_directories(project);
    tmp.write("signer/manifest.qo", kManifest);
    tmp.write("signer/main.qo", kMain);

    // qob is called by its bare name, with the fresh bin directory passed along for finding it.
    QobRun build = Shell(project, "qob 2>&1", prefix + "/bin");
    ASSERT_EQ(build.status, 0) << build.out;
    EXPECT_EQ(Lines(build.out).back(), "qob: done -> dist/signer");
    // Standard error is merged into the output, so a stray diagnostic would break the exact
    // comparison of lines below.
    QobRun program = Shell(project, "./dist/signer 2>&1");
    EXPECT_EQ(program.status, 0);
    // 6618 digits are the 3309 bytes of an ML-DSA-65 signature in hex.
    EXPECT_EQ(Lines(program.out), (Strings{"signature hex digits: 6618", "verify: 1", "verify another message: 0",
                                           "kem secrets agree: 1"}));
}

}  // namespace
