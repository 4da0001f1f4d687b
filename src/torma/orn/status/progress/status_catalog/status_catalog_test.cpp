#include "torma/orn/status/progress/status_catalog/status_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace torma::orn::status_catalog {
namespace {

TEST(StatusCatalog, StateChecksAreExact) {
  struct Case {
    std::optional<std::string_view> state;
    bool job, event;
  };
  const std::vector<Case> cases = {
      {"QUEUED", true, false},       {"INPROGRESS", true, false},
      {"CANCELLED", true, false},    {"queued", false, false},
      {"ASSEMBLY_INPROGRESS", false, false},
      {"GRIDSEARCH", false, true},   {"TOLM", false, true},
      {"KIVO_COMPLETE", false, true}, {"TORMA_EDA_UPDATE", false, true},
      {"BATCH_PREDICTION_JOB_UPDATED", false, true},
      {"is_valid", false, false},    {"_all_states", false, false},
      {" QUEUED", false, false},     {"", false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const std::string shown(c.state.value_or("<null>"));
    EXPECT_EQ(ProgressJobStates::is_valid(c.state), c.job) << shown;
    EXPECT_EQ(ProgressEventStates::is_valid(c.state), c.event) << shown;
  }
  EXPECT_EQ(ProgressJobStates::_all_states(),
            (std::set<std::string, std::less<>>{"QUEUED", "PENDING", "STARTING", "BUILT",
                                                "INPROGRESS", "SUCCESS", "ERROR", "CANCELLED"}));
  EXPECT_EQ(&ProgressJobStates::_all_states(), &ProgressJobStates::_all_states());
  EXPECT_EQ(ProgressEventStates::_all_states().size(), 86u);
}

TEST(StatusCatalog, ValuesOfTheSmallerClasses) {
  struct Case {
    std::string_view value, text;
  };
  const std::vector<Case> cases = {
      {ProgressTypes::ENTITY_EVENT, "entityEvent"},
      {ProgressTypes::STATE_UPDATE, "stateUpdate"},
      {ProgressTypes::UNKNOWN, "unknown"},
      {SyncEventTypes::API_PROJECT_ADDED, "API_PROJECT_ADDED"},
      {SyncEventTypes::GENERATING_DATE_DURATION_FEATURES, "GENERATING_DATE_DURATION_FEATURES"},
      {RawdataEvents::CHARTDATA_SAVED, "CHARTDATA_SAVED"},
      {IdeEvents::IDE_REMOVED, "IDE_REMOVED"},
      {PredictionAssemblyEvents::INPROGRESS, "ASSEMBLY_INPROGRESS"},
      {PredictionAssemblyEvents::FAILED, "ASSEMBLY_FAILED"},
      {DataEngineQueryExecutionStatus::QUERY_ERROR, "QUERY_ERROR"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.text);
  EXPECT_NE(PredictionAssemblyEvents::INPROGRESS, ProgressJobStates::INPROGRESS);
  EXPECT_EQ(StatusEvents::UPLOADING, UploadEvents::UPLOADING);
}

TEST(UploadEvents, MembersAreUniqueNumbersInDefinitionOrder) {
  const auto& members = UploadEvents::members();
  ASSERT_EQ(members.size(), 64u);
  EXPECT_EQ(members.front(), -21);
  EXPECT_EQ(UploadEvents::name(members.front()), "TORMA_LOAD_DATASETS");
  EXPECT_EQ(members.back(), 103);
  EXPECT_EQ(UploadEvents::name(members.back()), "MULTICATEGORICAL_FORMAT_ERROR");
  std::set<int> numbers(members.begin(), members.end());
  EXPECT_EQ(numbers.size(), 64u);
  // The failures follow the dataset-file group.
  const auto position = [&](int event) {
    return std::find(members.begin(), members.end(), event) - members.begin();
  };
  EXPECT_LT(position(UploadEvents::DATASET_FILE_ERROR), position(UploadEvents::UPLOAD_FAIL));
  struct Case {
    UploadEvents::Value member;
    int number;
  };
  for (const auto& c : std::vector<Case>{{UploadEvents::TORMA_RECIPE_CREATION, -20},
                                         {UploadEvents::TORMA_MATERIALIZATION, -18},
                                         {UploadEvents::TOLM, -5},
                                         {UploadEvents::ORN_DONE, 17},
                                         {UploadEvents::PREDICT_UPLOAD_FAIL, 45},
                                         {UploadEvents::DATASET_FILE_WAITING_FOR_WORKERS, 107},
                                         {UploadEvents::DATASET_FILE_ERROR, 160}}) {
    EXPECT_EQ(c.member, c.number) << UploadEvents::name(c.member);
  }
  EXPECT_EQ(UploadEvents::name(0), "");
}

TEST(UploadEvents, FailedStartsAreANewListEachTime) {
  auto first = UploadEvents::project_startup_failed_states();
  const std::vector<UploadEvents::Value> expected = {
      UploadEvents::ORN_FAILED, UploadEvents::UPLOAD_FAIL, UploadEvents::UPLOAD_CANCELLED,
      UploadEvents::SEGMENTED_ORN_FAILED, UploadEvents::CHILD_SEGMENT_ORN_FAILED};
  EXPECT_EQ(first, expected);
  first.clear();
  EXPECT_EQ(UploadEvents::project_startup_failed_states(), expected);
}

TEST(UploadEvents, OrderAndMessagesOfMilestones) {
  struct Case {
    int event;
    std::optional<int> position;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {UploadEvents::DOWNSAMPLING, 0, "The data is being sampled"},
      {UploadEvents::TORMA_RECIPE_CREATION, 16, "Engineering new features"},
      {UploadEvents::TORMA_MATERIALIZATION, 18, "Processing engineered features"},
      {UploadEvents::ORN_DONE, 27, "Modeling process has begun"},
      {UploadEvents::SAMPLING, 5, "The data is being inspected"},
      {UploadEvents::INSPECTING, 3, "The data is being inspected"},
      {UploadEvents::DATASET_FILE_CONVERTING, std::nullopt, "The data is being converted"},
      {UploadEvents::ORN_FAILED, 13, ""},
      {UploadEvents::PREDICT_DONE, std::nullopt, ""},
      {UploadEvents::CHILD_SEGMENT_ORN_ABORTED, std::nullopt, "The child segment project was aborted"},
      {3, 4, "The data is being converted"},  // a plain number stands for its member
      {-100, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadEventOrder::of(c.event), c.position) << c.event;
    EXPECT_EQ(UploadEventMessage::of(c.event), c.message) << c.event;
  }
  EXPECT_EQ(UploadEventOrder::ORDERED_EVENTS.size(), 28u);
  EXPECT_EQ(UploadEventMessage::EVENT_MESSAGES.size(), 36u);
}

}  // namespace
}  // namespace torma::orn::status_catalog
