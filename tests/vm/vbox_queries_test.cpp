// VBOX_VM: its environment, host queries and throttles.
#include "tests/vm/vbox_vm_fixture.h"

namespace {

using namespace vboxtest;

// ---------------------------------------------------------------------------
// Environment

TEST_F(VboxVmTest, InitializeChoosesTheUserHome) {
  // The expected column is compared literally, so "/projects/example/../virtualbox" must come back
  // with its ".." unresolved. The rows fix the precedence: the sandbox beats VBOX_USER_HOME, which
  // beats HOME, and the project's side is the fallback. The exported column marks the rows in
  // which initialize itself must set VBOX_USER_HOME.
  struct CASE {
    const char* name;
    bool user_home_set, home_set, sandbox;
    const char* expected;  // relative to root
    bool exported;
  } cases[] = {
      {"VBOX_USER_HOME", true, true, false, "/vbox", false},
      {"HOME only", false, true, false, "/home/.VirtualBox", false},
      {"neither", false, false, false, "/projects/example/../virtualbox", true},
      {"sandbox wins", true, true, true, "/projects/example/../virtualbox", true},
  };
  mkdir((root + "/projects").c_str(), 0755);
  // This directory has to exist for ".../example/../virtualbox" to resolve, since the kernel looks
  // up "example" before it goes back through "..".
  mkdir((root + "/projects/example").c_str(), 0755);
  mkdir((root + "/home").c_str(), 0755);
  const char* saved_home = getenv("HOME");
  // HOME is copied into a string before the loop changes the environment, because the pointer from
  // getenv may not survive a later setenv or unsetenv.
  std::string old_home = saved_home ? saved_home : "";
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory made for the "neither" row would still be there for "sandbox wins", and the
    // check below would then pass without initialize having made anything.
    rmdir((root + "/projects/virtualbox").c_str());
    // The init data is rebuilt before attach, which hands the VM the task as it stands at that
    // moment.
    set_init_data([&](APP_INIT_DATA& aid) { aid.using_sandbox = c.sandbox; });
    if (c.user_home_set) {
      setenv("VBOX_USER_HOME", home.c_str(), 1);
    } else {
      unsetenv("VBOX_USER_HOME");
    }
    if (c.home_set) {
      setenv("HOME", (root + "/home").c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    vboxmanage::VBOX_VM vm;
    attach(vm);
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.vbox_user_home, root + c.expected);
    const char* env = getenv("VBOX_USER_HOME");
    if (c.exported) {
      ASSERT_NE(env, nullptr);
      EXPECT_EQ(std::string(env), root + c.expected);
      struct stat st;
      EXPECT_EQ(lstat((root + "/projects/virtualbox").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else if (c.user_home_set) {
      // A value that the user had set must be left as it was. With HOME alone, the variable must
      // still be unset after initialize has chosen the directory.
      EXPECT_EQ(std::string(env ? env : ""), home);
    } else {
      EXPECT_EQ(env, nullptr);
    }
    EXPECT_EQ(vm.vbox_version_text, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)");
  }
  setenv("HOME", old_home.c_str(), 1);
  setenv("VBOX_USER_HOME", home.c_str(), 1);
}

TEST_F(VboxVmTest, InitializeReadsVersionAndGuestAdditions) {
  const std::string iso = root + "/additions.iso";
  write_all(iso, "iso");
  struct CASE {
    const char* conf;
    int rc;
    const char* version_text;
    std::string guest_additions;
  } cases[] = {
      {"version 7.1.4r165100\n", 0, "VirtualBox VboxManage Interface (Version: 7.1.4r165100)", ""},
      {"on --version: stdout 4.3.0r89960\\r\\n\n", 0,
       "VirtualBox VboxManage Interface (Version: 4.3.0r89960)", ""},
      {"guest_additions_iso none\n", 0, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)",
       ""},
      {nullptr, 0, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)", iso},
      {"on --version: fail 0x80004005\n", static_cast<int>(0x80004005u), "", ""},
  };
  const std::string with_iso = "guest_additions_iso " + iso + "\n";
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.conf ? c.conf : with_iso);
    sim_conf(c.conf ? c.conf : with_iso);
    vboxmanage::VBOX_VM vm;
    attach(vm);
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm.initialize(), c.rc);
    EXPECT_EQ(vm.vbox_version_text, c.version_text);
    EXPECT_EQ(vm.guest_additions_iso, c.guest_additions);
  }
  // A Guest Additions path that names no file.
  sim_conf("guest_additions_iso " + root + "/missing.iso\n");
  vboxmanage::VBOX_VM vm;
  attach(vm);
  // The "x" shows that a failed query clears its output rather than leaving the caller's old value
  // in it.
  std::string path = "x";
  EXPECT_EQ(vm.query_guest_additions_iso(path), ERR_NOT_FOUND);
  EXPECT_EQ(path, "");
}

// ---------------------------------------------------------------------------
// Host queries and throttles

TEST_F(VboxVmTest, CheckHostReady) {
  const char kFailed[] = "WARNING: Communication with VM Hypervisor failed.";
  struct CASE {
    const char* conf;
    bool ready;
    const char* message;
    // The returned message has no "WARNING: " prefix while the logged line has it. An empty answer
    // logs the out-of-memory hint first and then the general failure, so that row expects two
    // lines but one message.
    ARGS warnings;  // the log lines starting with "WARNING:", in order
  } cases[] = {
      {"hostinfo normal\n", true, "", {}},
      {"hostinfo empty\n",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).", kFailed}},
      {"hostinfo no-processor-count\n",
       false,
       "Communication with VM Hypervisor failed.",
       {kFailed}},
      {"hostinfo no-kernel-module\n",
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The vboxdrv kernel module is not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"on list hostinfo: fail 0x80004005\n",
       false,
       "Communication with VM Hypervisor failed.",
       {kFailed}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.conf);
    sim_conf(c.conf);
    vboxmanage::VBOX_VM vm;
    attach(vm);
    std::string message;
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm.check_host_ready(message), c.ready);
      err = cap.text();
    }
    EXPECT_EQ(message, c.message);
    ARGS warnings;
    for (const std::string& m : vmtest::log_messages(err)) {
      // The 8 is the length of "WARNING:". Other log lines are dropped, so the comparison covers
      // the warnings and their order only.
      if (m.compare(0, 8, "WARNING:") == 0) warnings.push_back(m);
    }
    EXPECT_EQ(warnings, c.warnings) << err;
    if (std::string(c.conf) == "hostinfo empty\n") {
      EXPECT_EQ(count_of(err,
                         "WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
                         "Memory).\n"),
                1)
          << err;
    }
  }
}

TEST_F(VboxVmTest, HostQueries) {
  vboxmanage::VBOX_VM vm;
  attach(vm);
  struct EXTPACK_CASE {
    const char* conf;
    bool present;
  } extpacks[] = {{"extpack present\n", true},
                  {"extpack absent\n", false},
                  {"extpack renamed\n", true},
                  {"on list extpacks: fail 0x80004005\n", false}};
  for (const EXTPACK_CASE& c : extpacks) {
    SCOPED_TRACE(c.conf);
    sim_conf(c.conf);
    // One VM object serves the rows, so its answer must follow the rules in force at each call. A
    // failing list command counts as no extension pack.
    EXPECT_EQ(vm.has_remote_desktop_extpack(), c.present);
  }

  struct BRIDGE_CASE {
    const char* conf;
    int rc;
    const char* name;
  } bridges[] = {{"", 0, "eth0"},
                 {"bridged_interfaces br0 eth1\n", 0, "br0"},
                 {"bridged_interfaces none\n", ERR_NOT_FOUND, ""}};
  for (const BRIDGE_CASE& c : bridges) {
    SCOPED_TRACE(c.conf);
    sim_conf(c.conf);
    // The "x" must be replaced in each row: by the first listed interface, br0 out of "br0 eth1",
    // or by an empty string when there is none.
    std::string name = "x";
    EXPECT_EQ(vm.query_default_bridge_interface(name), c.rc);
    EXPECT_EQ(name, c.name);
  }
}

TEST_F(VboxVmTest, NetworkByteCountersAreSummed) {
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  // The rule matches debugvm whatever its pattern, so both queries below get the same two counters
  // and report 100 + 250 = 350. Only the call log tells the received query from the sent one.
  sim_conf(
      "on debugvm: stdout <?xml version=\"1.0\"?>\\n<Statistics>\\n"
      "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/E1000#0/ReceiveBytes\"/>\\n"
      "<Counter c=\"250\" unit=\"bytes\" name=\"/Devices/E1000#1/ReceiveBytes\"/>\\n"
      "</Statistics>\\n\n");
  double bytes = -1;
  EXPECT_EQ(vm.query_network_bytes_received(bytes), 0);
  EXPECT_EQ(bytes, 350);
  EXPECT_EQ(vm.query_network_bytes_sent(bytes), 0);
  EXPECT_EQ(bytes, 350);
  EXPECT_TRUE(
      in_order(calls(), {{"debugvm", kVm, "statistics", "--pattern", "/Devices/*/ReceiveBytes"},
                         {"debugvm", kVm, "statistics", "--pattern", "/Devices/*/TransmitBytes"}}));

  // Statistics without a counter are a success with a sum of 0, which must overwrite the 350 left
  // in the variable.
  sim_conf("on debugvm: stdout <Statistics>\\n</Statistics>\\n\n");
  EXPECT_EQ(vm.query_network_bytes_sent(bytes), 0);
  EXPECT_EQ(bytes, 0);
  sim_conf("on debugvm: fail 0x80bb0001\n");
  // The 7 must survive the failing command: the output is written on success only. The VirtualBox
  // code comes back as the return value, cast because 0x80bb0001 does not fit a positive int.
  bytes = 7;
  EXPECT_EQ(vm.query_network_bytes_sent(bytes), static_cast<int>(0x80bb0001u));
  EXPECT_EQ(bytes, 7);
}

TEST_F(VboxVmTest, ThrottlesOnARunningVm) {
  auto vm = running_vm();
  // The calls that created and started the VM are dropped, so the checks below see those of the
  // throttles alone.
  clear_calls();
  std::string err;
  vmtest::STDERR_CAPTURE cap(root + "/stderr");
  EXPECT_EQ(vm->set_cpu_limit(50), 0);
  EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "cpuexecutioncap", "50"}));
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("cpuexecutioncap=50"),
            std::string::npos);

  // The cable of a running VM is switched through its session.
  EXPECT_EQ(vm->set_network_enabled(false), 0);
  EXPECT_TRUE(vm->network_suspended);
  EXPECT_EQ(vm->set_network_enabled(true), 0);
  EXPECT_FALSE(vm->network_suspended);
  EXPECT_TRUE(in_order(calls(), {{"controlvm", kVm, "setlinkstate1", "off"},
                                 {"controlvm", kVm, "setlinkstate1", "on"}}));

  // A limit of 500 is sent as "500K". Zero means no limit and is sent as "1024G", the same value
  // the group gets when the VM is created.
  struct LIMIT_CASE {
    int kilobytes;
    ARGS args;
  } limits[] = {
      {500, {"bandwidthctl", kVm, "set", std::string(kVm) + "_net", "--limit", "500K"}},
      {0, {"bandwidthctl", kVm, "set", std::string(kVm) + "_net", "--limit", "1024G"}},
  };
  for (const LIMIT_CASE& c : limits) {
    SCOPED_TRACE(c.kilobytes);
    clear_calls();
    EXPECT_EQ(vm->set_network_limit(c.kilobytes), 0);
    EXPECT_TRUE(has_call(calls(), c.args));
  }
  err = cap.text();
  // The text is read first and stderr given back next, so the failure messages and the power-off
  // below are not captured.
  cap.restore();
  EXPECT_EQ(vmtest::log_messages(err),
            (ARGS{"Setting CPU throttle for VM. (50%)", "Disabling network access for VM.",
                  "Enabling network access for VM.", "Setting network throttle for VM. (500KB)",
                  "Setting network throttle for VM. (1024GB)"}));
  ASSERT_EQ(vm->poweroff(), 0);
  // With the VM off there is no session to go through, so the same method must now change the
  // stored setting with modifyvm.
  clear_calls();
  EXPECT_EQ(vm->set_network_enabled(false), 0);
  EXPECT_TRUE(has_call(calls(), {"modifyvm", kVm, "--cableconnected1", "off"}));
}

TEST_F(VboxVmTest, NetworkLimitOnVirtualBox420UsesTheAdapterSpeed) {
  sim_conf("version 4.2.0r80737\n");
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  // Here the number goes to --nicspeed1 unchanged: 800 as "800" and 0 as "0", with no 1024G in
  // place of zero.
  for (int kb : {800, 0}) {
    clear_calls();
    EXPECT_EQ(vm->set_network_limit(kb), 0);
    EXPECT_TRUE(has_call(calls(), {"modifyvm", kVm, "--nicspeed1", std::to_string(kb)}));
    EXPECT_TRUE(calls_starting(calls(), {"bandwidthctl"}).empty());
  }
}

}  // namespace
