/*
 * Drives SplashScreenViewModel through its update flow against fakes: the version check, the offer
 * alert, the installer download and its progress, the save panel, the write, opening the package
 * and quitting. FakeUpdator keeps every completion and progress handler it receives, and
 * FakeServices records panels, alerts, writes, opens and terminations. Each test therefore answers
 * these callbacks by hand, in the order the real services would. The view model starts its check
 * when it is made, so each flow begins with one pending versioning completion. The test bundle has
 * no string table, so messages come out as their keys followed by their values.
 */
#include "app/splash/splash_screen_view_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/service/installer_downloader.h"
#include "app/support/app_test_support.h"
#include "platform/foundation/log.h"
#include "platform/net/url_error.h"

namespace app {
namespace {

using test::FakeServices;
using test::FakeUpdator;

// Builds a version description. By default its name matches the test bundle's product, and its
// release of 2.0 is newer than the bundle's 1.0, so the view model treats it as an update unless
// the name differs or the mandatory flag is missing.
VersioningPtr offer(std::optional<bool> mandatory, std::string name = "Tovarine",
                    double release = 2.0) {
  auto v = std::make_shared<Versioning>();
  v->name = std::move(name);
  v->releaseVersion = release;
  v->buildVersion = 1;
  v->isMandatory = mandatory;
  return v;
}

class SplashFlow : public testing::Test {
 protected:
  // All members, including the fake updator and services, are initialized before this body runs,
  // so make sees them; making the view model starts the version check.
  SplashFlow() : bundle_(test::infoJSON("Tovarine", "1.0", "1"), {}) {
    viewModel = SplashScreenViewModel::make(updator, fakes.services(), bundle_.bundle());
  }

  // Expects exactly one check in flight. Calling its completion runs the view model's handling at
  // once.
  void answerCheck(UpdatorCloudProtocol::VersioningResult result) {
    ASSERT_EQ(updator->versioningCompletions.size(), 1u);
    updator->versioningCompletions.front()(std::move(result));
  }
  // Leaves the fixture with exactly one pending download, whose progress and completion the test
  // then controls.
  void offerUpdate(bool mandatory) {
    answerCheck(offer(mandatory));
    ASSERT_NE(viewModel->versioning.get(), nullptr);
    // The alert's OK: clear the description, then download.
    viewModel->versioning = nullptr;
    viewModel->startInstallerDownload();
    ASSERT_EQ(updator->downloadCompletions.size(), 1u);
  }
  // The download ends with the installer in a file, as the real one does.
  void finishDownload(const platform::Bytes& data) {
    updator->downloadCompletions.back()(DownloadStatus::completed(installerFile(data), {}));
  }
  // Each call writes a new numbered file into the downloads folder, so two downloads in one test
  // do not overwrite each other.
  platform::URL installerFile(const platform::Bytes& data) {
    const auto path = downloads_.path() / ("installer-" + std::to_string(++files_) + ".deb");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return platform::URL::fileURLWithPath(path.string());
  }

  test::ScopedTestBundle bundle_;
  test::TemporaryFolder downloads_;
  int files_ = 0;
  std::shared_ptr<FakeUpdator> updator = std::make_shared<FakeUpdator>();
  FakeServices fakes;
  SplashScreenViewModelPtr viewModel;
};

}  // namespace

// Checking begins inside make, before any other call, and nothing else is set until the check
// answers.
TEST_F(SplashFlow, StartsCheckingAtOnce) {
  EXPECT_EQ(updator->versioningCompletions.size(), 1u);
  EXPECT_EQ(viewModel->versioning.get(), nullptr);
  EXPECT_FALSE(viewModel->presentTutorial.get());
  EXPECT_EQ(viewModel->progress.get(), std::nullopt);
}

// A missing description moves straight on to the tutorial and publishes exactly one change
// notification.
TEST_F(SplashFlow, NoDescriptionMovesOn) {
  int changes = 0;
  auto subscription = viewModel->objectWillChange().subscribe([&] { ++changes; });
  answerCheck(VersioningPtr());
  EXPECT_TRUE(viewModel->presentTutorial.get());
  EXPECT_EQ(changes, 1);
}

// A release of 1.0 equals the bundle's own version, so even a mandatory description is not
// offered.
TEST_F(SplashFlow, AnUpToDateDescriptionMovesOn) {
  answerCheck(offer(true, "Tovarine", 1.0));
  EXPECT_EQ(viewModel->versioning.get(), nullptr);
  EXPECT_TRUE(viewModel->presentTutorial.get());
}

// A second view model on the same updator adds its own pending check, which back() answers; the
// first one has already been answered.
TEST_F(SplashFlow, ADescriptionForAnotherProductOrWithoutMandatoryFlagMovesOn) {
  answerCheck(offer(true, "Other"));
  EXPECT_TRUE(viewModel->presentTutorial.get());
  auto second = SplashScreenViewModel::make(updator, fakes.services(), bundle_.bundle());
  updator->versioningCompletions.back()(offer(std::nullopt));
  EXPECT_TRUE(second->presentTutorial.get());
  EXPECT_EQ(second->versioning.get(), nullptr);
}

// The 500 error's text contains a newline, yet exactly one line is logged, so the embedded newline
// does not reach the log as a line break.
TEST_F(SplashFlow, AFailedCheckPrintsOneLineAndMovesOn) {
  platform::LogCapture capture;
  auto resource =
      std::make_shared<UpdatorCloudCommonResource>(UpdatorCloudCommonRouter::getVersioning);
  answerCheck(std::unexpected(std::make_shared<const ApiServiceError>(resource, 500, "a\nb")));
  EXPECT_TRUE(viewModel->presentTutorial.get());
  EXPECT_EQ(viewModel->versioning.get(), nullptr);
  const std::string text = capture.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(capture.contains("Update check failed")) << text;
}

// An optional offer holds the splash until the alert is answered. Cancelling starts no download.
TEST_F(SplashFlow, AnOfferedUpdateWaitsForTheAlert) {
  answerCheck(offer(false));
  ASSERT_NE(viewModel->versioning.get(), nullptr);
  EXPECT_FALSE(viewModel->presentTutorial.get());
  // Cancel: the description goes and the window moves on.
  viewModel->versioning = nullptr;
  viewModel->togglePresentTutorial();
  EXPECT_TRUE(viewModel->presentTutorial.get());
  EXPECT_TRUE(updator->downloadCompletions.empty());
}

// Progress stays unset until the first report, then shows completed units over total as a
// percentage. For example, 50 of 200 is 25.0, and 200 of 200 is 100.0.
TEST_F(SplashFlow, ProgressAppearsWithTheFirstReport) {
  offerUpdate(true);
  EXPECT_EQ(viewModel->progress.get(), std::nullopt);
  auto progress = std::make_shared<platform::Progress>(200);
  for (int done : {0, 50, 200}) {
    progress->setCompletedUnitCount(done);
    updator->progressHandlers.back()(progress);
    EXPECT_DOUBLE_EQ(*viewModel->progress.get(), done / 2.0);
  }
  EXPECT_FALSE(viewModel->presentTutorial.get());
}

// The panel suggests the product name and allows only the deb type. After it returns a path, the 3
// downloaded bytes are written there, the saved file is opened, and the application terminates
// once.
TEST_F(SplashFlow, ASuccessfulSaveOpensThePackageAndQuits) {
  offerUpdate(true);
  finishDownload({1, 2, 3});
  ASSERT_EQ(fakes.panel->shown.size(), 1u);
  EXPECT_EQ(fakes.panel->shown[0].nameFieldStringValue, "Tovarine");
  EXPECT_EQ(fakes.panel->shown[0].allowedFileTypes, std::vector<std::string>{"deb"});
  EXPECT_FALSE(fakes.panel->shown[0].allowsOtherFileTypes);
  fakes.panel->completions[0](SavePanel::Response::ok, "/tmp/x/Tovarine.deb");
  ASSERT_EQ(fakes.writer->writes.size(), 1u);
  EXPECT_EQ(fakes.writer->writes[0].first, 3u);
  EXPECT_EQ(fakes.workspace->opened, std::vector<std::filesystem::path>{"/tmp/x/Tovarine.deb"});
  EXPECT_EQ(fakes.application->terminations, 1);
}

// Each row runs a fresh flow. A successful write removes the cached copy, while a failed write
// keeps it for another try. When nothing can open the package, an alert gives the saved path, and
// the application quits only after that alert is dismissed. With a delayed opener, nothing happens
// until its held answer arrives.
TEST_F(SplashFlow, ASavedPackageIsOpenedWithTheDesktopsHandlerElseTheUserIsToldWhereItIs) {
  struct Row {
    const char* name;
    bool handlerExists;
    bool writeSucceeds;
    bool cachesCopyRemains;
    std::size_t alerts;  // before any is dismissed
    int terminations;    // before any alert is dismissed
    bool openerAnswersLater = false;
  } rows[] = {
      {"opened: quits", true, true, false, 0, 1},
      {"nothing opens it: an alert, then quits", false, true, false, 1, 0},
      {"not written: the caches copy stays for another try", true, false, true, 1, 0},
      {"the opener fails after a while: still running, then the alert", false, true, false, 1, 0,
       true},
      {"the opener takes it after a while: then quits", true, true, false, 0, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServices services;
    services.workspace->handlerExists = row.handlerExists;
    services.workspace->holdAnswers = row.openerAnswersLater;
    services.writer->outcomes = {row.writeSucceeds};
    auto checker = std::make_shared<FakeUpdator>();
    auto flow = SplashScreenViewModel::make(checker, services.services(), bundle_.bundle());
    checker->versioningCompletions.front()(offer(true));
    flow->versioning = nullptr;
    flow->startInstallerDownload();
    // Whether this file still exists afterwards shows whether the view model removed the cached
    // copy.
    const platform::URL cached = installerFile({1, 2, 3});
    checker->downloadCompletions.back()(DownloadStatus::completed(cached, {}));
    ASSERT_EQ(services.panel->shown.size(), 1u);
    EXPECT_EQ(services.panel->shown[0].nameFieldStringValue, "Tovarine");
    EXPECT_EQ(services.panel->shown[0].allowedFileTypes, std::vector<std::string>{"deb"});
    services.panel->completions[0](SavePanel::Response::ok, "/home/u/Downloads/Tovarine.deb");
    if (row.openerAnswersLater) {
      // Until the opener has answered, nothing is said and nothing quits.
      EXPECT_TRUE(services.alerts->shown.empty());
      EXPECT_EQ(services.application->terminations, 0);
      ASSERT_EQ(services.workspace->heldAnswers.size(), 1u);
      services.workspace->heldAnswers[0](row.handlerExists);
    }
    EXPECT_EQ(std::filesystem::exists(cached.path()), row.cachesCopyRemains);
    EXPECT_EQ(services.alerts->shown.size(), row.alerts);
    EXPECT_EQ(services.application->terminations, row.terminations);
    // Only a saved file with no handler leads to the alert that gives its location, and dismissing
    // that alert is what quits.
    if (row.writeSucceeds && !row.handlerExists) {
      ASSERT_EQ(services.alerts->shown.size(), 1u);
      const std::string& message = services.alerts->shown[0].second;
      EXPECT_NE(message.find("/home/u/Downloads/Tovarine.deb"), std::string::npos) << message;
      services.alerts->dismissals[0]();
      EXPECT_EQ(services.application->terminations, 1);
    }
  }
}

// Cancel on the panel quits at once, with no write and no open.
TEST_F(SplashFlow, CancellingThePanelQuitsWithoutWriting) {
  offerUpdate(false);
  finishDownload({1});
  fakes.panel->completions[0](SavePanel::Response::cancel, std::nullopt);
  EXPECT_TRUE(fakes.writer->writes.empty());
  EXPECT_TRUE(fakes.workspace->opened.empty());
  EXPECT_EQ(fakes.application->terminations, 1);
}

// OK without a path neither writes nor quits.
TEST_F(SplashFlow, ConfirmingWithoutALocationDoesNothing) {
  offerUpdate(false);
  finishDownload({1});
  fakes.panel->completions[0](SavePanel::Response::ok, std::nullopt);
  EXPECT_TRUE(fakes.writer->writes.empty());
  EXPECT_EQ(fakes.application->terminations, 0);
}

// The first write fails and shows the save-failed alert. Dismissing it opens the panel again, and
// the retry writes the same 2 bytes, so the downloaded copy survived the failed write.
TEST_F(SplashFlow, AFailedWriteSaysSoAndOffersThePanelAgain) {
  fakes.writer->outcomes = {false};
  offerUpdate(true);
  finishDownload({1, 2});
  fakes.panel->completions[0](SavePanel::Response::ok, "/read-only/Tovarine.deb");
  EXPECT_EQ(fakes.application->terminations, 0);
  ASSERT_EQ(fakes.alerts->shown.size(), 1u);
  EXPECT_EQ(fakes.alerts->shown[0].first, "ALERT_SAVE_FAILED_TITLE");  // no table in this bundle
  ASSERT_EQ(fakes.panel->shown.size(), 1u);
  fakes.alerts->dismissals[0]();
  ASSERT_EQ(fakes.panel->shown.size(), 2u);
  // The second try succeeds with the same bytes.
  fakes.panel->completions[1](SavePanel::Response::ok, "/home/u/Tovarine.deb");
  ASSERT_EQ(fakes.writer->writes.size(), 2u);
  EXPECT_EQ(fakes.writer->writes[1].first, 2u);
  EXPECT_EQ(fakes.workspace->opened, std::vector<std::filesystem::path>{"/home/u/Tovarine.deb"});
  EXPECT_EQ(fakes.application->terminations, 1);
}

// Cancelling the reopened panel after a failed write still quits without opening anything.
TEST_F(SplashFlow, CancellingAfterAFailedWriteQuits) {
  fakes.writer->outcomes = {false};
  offerUpdate(true);
  finishDownload({1});
  fakes.panel->completions[0](SavePanel::Response::ok, "/read-only/Tovarine.deb");
  fakes.alerts->dismissals[0]();
  fakes.panel->completions[1](SavePanel::Response::cancel, std::nullopt);
  EXPECT_TRUE(fakes.workspace->opened.empty());
  EXPECT_EQ(fakes.application->terminations, 1);
}

TEST_F(SplashFlow, AFailedDownloadSaysSo) {
  // An optional update: a short alert, then the next screen once it is dismissed. A mandatory
  // one: the splash stays, at its last progress, with the failure shown and no alert.
  struct Case {
    bool mandatory;
    std::size_t alerts;
    bool failedOnSplash;
  };
  for (const Case& c : {Case{false, 1, false}, Case{true, 0, true}}) {
    SCOPED_TRACE(c.mandatory ? "mandatory" : "optional");
    FakeServices services;
    auto updator = std::make_shared<FakeUpdator>();
    auto model = SplashScreenViewModel::make(updator, services.services(), bundle_.bundle());
    updator->versioningCompletions[0](offer(c.mandatory));
    model->versioning = nullptr;
    model->startInstallerDownload();
    // 4 of 10 units puts progress at 40.0, and the failure must leave it there.
    auto progress = std::make_shared<platform::Progress>(10);
    progress->setCompletedUnitCount(4);
    updator->progressHandlers[0](progress);
    // The log is captured only around the failing completion.
    platform::LogCapture capture;
    updator->downloadCompletions[0](std::unexpected(halyard::HalyardError::explicitlyCancelled()));
    EXPECT_TRUE(capture.contains("Installer download failed")) << capture.text();
    EXPECT_EQ(services.alerts->shown.size(), c.alerts);
    EXPECT_EQ(model->downloadFailed.get(), c.failedOnSplash);
    EXPECT_FALSE(model->presentTutorial.get()) << "moved on before the user saw the failure";
    EXPECT_DOUBLE_EQ(*model->progress.get(), 40.0);
    if (!services.alerts->shown.empty()) {
      EXPECT_EQ(services.alerts->shown[0].first, "ALERT_DOWNLOAD_FAILED_TITLE");
      services.alerts->dismissals[0]();
      EXPECT_TRUE(model->presentTutorial.get());
    }
    EXPECT_TRUE(services.panel->shown.empty());
    EXPECT_EQ(services.application->terminations, 0);
  }
}

TEST_F(SplashFlow, AFullDiskIsNamedWithTheRoomItNeeds) {
  const SpaceShortage shortage{"/home/u/.cache/tovarine", 33'554'432, 150'000'000};
  // The shortage arrives wrapped in a custom validation failure of the download response. In the
  // message, 150,000,000 bytes reads as 150.0 MB and 33,554,432 bytes as 33.6 MB.
  const auto full = halyard::HalyardError::responseValidationFailed(
      halyard::HalyardError::ResponseValidationFailureReason::CustomValidationFailed{
          platform::makeError(InstallerSpaceShortage(shortage))});
  for (bool mandatory : {true, false}) {
    SCOPED_TRACE(mandatory ? "mandatory" : "optional");
    FakeServices services;
    auto updator = std::make_shared<FakeUpdator>();
    auto model = SplashScreenViewModel::make(updator, services.services(), bundle_.bundle());
    updator->versioningCompletions[0](offer(mandatory));
    model->versioning = nullptr;
    model->startInstallerDownload();
    updator->downloadCompletions[0](std::unexpected(full));
    // This bundle has no table: the key, then the folder, the room needed and the room free.
    const std::string message = mandatory ? model->downloadFailureMessage.get()
                                : services.alerts->shown.empty() ? std::string()
                                                                 : services.alerts->shown[0].second;
    EXPECT_EQ(message, std::string(mandatory ? "DOWNLOAD_NO_SPACE_MESSAGE"
                                             : "ALERT_DOWNLOAD_NO_SPACE_DESCRIPTION") +
                           ": /home/u/.cache/tovarine, 150.0 MB, 33.6 MB");
    if (!mandatory) {
      EXPECT_EQ(services.alerts->shown[0].first, "ALERT_DISK_FULL_TITLE");
    }
    // Any other failure is not a full disk.
    updator->downloadCompletions.clear();
    model->retryInstallerDownload();
    if (mandatory) {
      ASSERT_EQ(updator->downloadCompletions.size(), 1u);
      updator->downloadCompletions[0](
          std::unexpected(halyard::HalyardError::explicitlyCancelled()));
      // After a plain failure, the mandatory message returns to the generic one, so the earlier
      // shortage text does not linger.
      EXPECT_EQ(model->downloadFailureMessage.get(), "DOWNLOAD_FAILED_MESSAGE");
    }
  }
}

// A rejected status names its code. A refused connection gets the generic message. A timeout is
// described as too slow, and an unsupported URL as a redirect away from HTTP. Mandatory offers
// show the message on the splash, and optional ones show it in an alert.
TEST_F(SplashFlow, AServerErrorIsNotBlamedOnTheConnection) {
  const auto rejected = halyard::HalyardError::responseValidationFailed(
      halyard::HalyardError::ResponseValidationFailureReason::UnacceptableStatusCode{503});
  const auto refused = halyard::HalyardError::sessionTaskFailed(
      platform::makeError(platform::URLError(platform::URLError::Code::cannotConnectToHost)));
  // The installer's minimum rate, and a redirect off HTTP, as the session reports them.
  const auto crawled = halyard::HalyardError::sessionTaskFailed(
      platform::makeError(platform::URLError(platform::URLError::Code::timedOut)));
  const auto offHTTP = halyard::HalyardError::sessionTaskFailed(
      platform::makeError(platform::URLError(platform::URLError::Code::unsupportedURL,
                                             platform::URL::fromString("file:///etc/passwd"))));
  struct Row {
    const char* name;
    halyard::HalyardError error;
    bool mandatory;
    const char* message;  // no table in this bundle: the key, then its values
  } rows[] = {
      {"server, mandatory", rejected, true, "DOWNLOAD_SERVER_ERROR_MESSAGE: 503"},
      {"server, optional", rejected, false, "ALERT_DOWNLOAD_SERVER_ERROR_DESCRIPTION: 503"},
      {"connection, mandatory", refused, true, "DOWNLOAD_FAILED_MESSAGE"},
      {"connection, optional", refused, false, "ALERT_DOWNLOAD_FAILED_DESCRIPTION"},
      {"too slow, mandatory", crawled, true, "DOWNLOAD_TOO_SLOW_MESSAGE"},
      {"too slow, optional", crawled, false, "ALERT_DOWNLOAD_TOO_SLOW_DESCRIPTION"},
      {"redirect off HTTP, mandatory", offHTTP, true, "DOWNLOAD_REDIRECT_NOT_HTTP_MESSAGE"},
      {"redirect off HTTP, optional", offHTTP, false,
       "ALERT_DOWNLOAD_REDIRECT_NOT_HTTP_DESCRIPTION"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServices services;
    auto checker = std::make_shared<FakeUpdator>();
    auto model = SplashScreenViewModel::make(checker, services.services(), bundle_.bundle());
    checker->versioningCompletions[0](offer(row.mandatory));
    model->versioning = nullptr;
    model->startInstallerDownload();
    checker->downloadCompletions[0](std::unexpected(row.error));
    // A mandatory failure leaves its text on the splash, and an optional one shows exactly one
    // alert.
    if (row.mandatory) {
      EXPECT_EQ(model->downloadFailureMessage.get(), row.message);
    } else {
      ASSERT_EQ(services.alerts->shown.size(), 1u);
      EXPECT_EQ(services.alerts->shown[0].second, row.message);
    }
  }
}

// HOME points into a temporary folder, so the panel's first folder, HOME/Downloads, exists. The
// fakes report 2 bytes free there, so the 3-byte installer does not fit. The alert names that
// folder and both sizes, and the reopened panel starts in HOME, where 1 << 30 bytes are reported
// free.
TEST_F(SplashFlow, AFullFolderIsNamedAndThePanelComesBackWhereTheInstallerFits) {
  test::TemporaryFolder home;
  home.write("Downloads/.keep", "");
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.path().c_str(), 1);
  fakes.writer->outcomes = {false};
  // The fake writer fails with a shortage that reports 2 bytes free.
  fakes.writer->freeInFolder = 2;
  fakes.freeBytes = [&](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
    return path == home.path() / "Downloads" ? 2 : 1 << 30;
  };
  // The view model is remade after the free-space function is in place, and back() answers the new
  // model's check.
  viewModel = SplashScreenViewModel::make(updator, fakes.services(), bundle_.bundle());
  updator->versioningCompletions.back()(offer(true));
  viewModel->versioning = nullptr;
  viewModel->startInstallerDownload();
  finishDownload({1, 2, 3});
  ASSERT_EQ(fakes.panel->shown.size(), 1u);
  EXPECT_EQ(fakes.panel->shown[0].directory, home.path() / "Downloads");
  fakes.panel->completions[0](SavePanel::Response::ok, home.path() / "Downloads/Tovarine.deb");
  ASSERT_EQ(fakes.alerts->shown.size(), 1u);
  EXPECT_EQ(fakes.alerts->shown[0].first, "ALERT_DISK_FULL_TITLE");
  EXPECT_EQ(fakes.alerts->shown[0].second,
            "ALERT_SAVE_NO_SPACE_DESCRIPTION: " + (home.path() / "Downloads").string() +
                ", 3 bytes, 2 bytes");
  EXPECT_EQ(fakes.application->terminations, 0);
  fakes.alerts->dismissals[0]();
  ASSERT_EQ(fakes.panel->shown.size(), 2u);
  EXPECT_EQ(fakes.panel->shown[1].directory, home.path()) << "reopened on the full folder";
  fakes.panel->completions[1](SavePanel::Response::ok, home.path() / "Tovarine.deb");
  EXPECT_EQ(fakes.workspace->opened,
            std::vector<std::filesystem::path>{home.path() / "Tovarine.deb"});
  if (oldHome) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// Retrying before anything has failed starts nothing. After a failure, a retry clears the failed
// flag and the progress and starts a second download, whose completion then reaches the panel.
TEST_F(SplashFlow, TryingAFailedMandatoryDownloadAgainStartsItAfresh) {
  offerUpdate(true);
  viewModel->retryInstallerDownload();  // nothing failed yet
  EXPECT_EQ(updator->downloadCompletions.size(), 1u);
  updator->downloadCompletions[0](std::unexpected(halyard::HalyardError::explicitlyCancelled()));
  ASSERT_TRUE(viewModel->downloadFailed.get());
  viewModel->retryInstallerDownload();
  EXPECT_FALSE(viewModel->downloadFailed.get());
  EXPECT_FALSE(viewModel->progress.get().has_value());
  ASSERT_EQ(updator->downloadCompletions.size(), 2u);
  finishDownload(platform::Bytes(8, 1));
  EXPECT_EQ(fakes.panel->shown.size(), 1u);
}

// A report that is not a completion, such as Started, is ignored.
TEST_F(SplashFlow, OtherDownloadReportsAreIgnored) {
  offerUpdate(true);
  updator->downloadCompletions[0](DownloadStatus{DownloadStatus::Started{}});
  EXPECT_TRUE(fakes.panel->shown.empty());
}

// The stored completions do not keep the view model alive, as the expired weak pointer shows.
// Answers to the check, progress and download after release show no panel and do not quit.
TEST_F(SplashFlow, AReleasedViewModelEndsItsWorkWithoutEffect) {
  std::weak_ptr<SplashScreenViewModel> weak = viewModel;
  viewModel.reset();
  EXPECT_TRUE(weak.expired());
  updator->versioningCompletions[0](VersioningPtr());  // nothing to move on

  auto downloading = SplashScreenViewModel::make(updator, fakes.services(), bundle_.bundle());
  updator->versioningCompletions.back()(offer(true));
  downloading->versioning = nullptr;
  downloading->startInstallerDownload();
  auto progressHandler = updator->progressHandlers.back();
  auto completion = updator->downloadCompletions.back();
  downloading.reset();
  progressHandler(std::make_shared<platform::Progress>(1));
  completion(DownloadStatus::completed(installerFile({1}), {}));
  EXPECT_TRUE(fakes.panel->shown.empty());
  EXPECT_EQ(fakes.application->terminations, 0);
}

// A panel answer arriving after the view model is released neither writes nor quits.
TEST_F(SplashFlow, APanelAnswerAfterReleaseDoesNothing) {
  offerUpdate(true);
  finishDownload({1});
  auto completion = fakes.panel->completions[0];
  viewModel.reset();
  completion(SavePanel::Response::ok, "/tmp/Tovarine.deb");
  EXPECT_TRUE(fakes.writer->writes.empty());
  EXPECT_EQ(fakes.application->terminations, 0);
}

}  // namespace app
