#pragma once
// The key names of a modelling project's settings as the jobs' request documents spell them.
// Code that reads a request indexes it with a member instead of writing the key as a literal.
// A member's text is its name in lower case, except where the platform spells a key
// differently; the eight members from CV to DATETIME_CV are texts of partitioning methods,
// not keys. DATETIME_TARGET_COLUMN and TARGET are the same key ("target").
#include <string_view>

namespace torma::orn {

// Every member with its text, in the platform's order.
#define TORMA_ORN_FIELDS(X) \
  X(UNSUPERVISED_MODE, "unsupervised_mode") \
  X(UNSUPERVISED_TYPE, "unsupervised_type") \
  X(TARGET, "target") \
  X(MODE, "mode") \
  X(METRIC, "metric") \
  X(UI_VALIDATION_TYPE, "ui_validation_type") \
  X(RATE_TOP_PCT_THRESHOLD, "rate_top_pct_threshold") \
  X(QUANTILE_LEVEL, "quantile_level") \
  X(RUN_LEAKAGE_REMOVED_FEATURE_LIST, "run_leakage_removed_feature_list") \
  X(PREPARE_MODEL_FOR_DEPLOYMENT, "prepare_model_for_deployment") \
  X(ACCURACY_OPTIMIZED_MB, "accuracy_optimized_mb") \
  X(FEATURE_LIST_ID, "feature_list_id") \
  X(CV, "CV") \
  X(TVH, "TVH") \
  X(RANDOM_CV, "RandomCV") \
  X(STRATIFIED_CV, "StratifiedCV") \
  X(USER_CV, "UserCV") \
  X(GROUP_CV, "GroupCV") \
  X(OLD_DATE_CV, "DateCV") \
  X(DATETIME_CV, "DatetimeCV") \
  X(CV_METHOD, "cv_method") \
  X(VALIDATION_TYPE, "validation_type") \
  X(BLUEPRINT_THRESHOLD, "blueprint_threshold") \
  X(KIVO_SCORING_CODE_ONLY, "scoring_code_only") \
  X(SHAP_ONLY_MODE, "shap_only_mode") \
  X(CONSIDER_BLENDERS_IN_RECOMMENDATION, "consider_blenders_in_recommendation") \
  X(BLEND_BEST_MODELS, "blend_best_models") \
  X(REPS, "reps") \
  X(VALIDATION_PCT, "validation_pct") \
  X(HOLDOUT_PCT, "holdout_pct") \
  X(USER_PARTITION_COL, "user_partition_col") \
  X(CV_HOLDOUT_LEVEL, "cv_holdout_level") \
  X(TRAINING_LEVEL, "training_level") \
  X(VALIDATION_LEVEL, "validation_level") \
  X(HOLDOUT_LEVEL, "holdout_level") \
  X(PARTITION_KEY_COLS, "partition_key_cols") \
  X(OLD_DATETIME_COL, "datetime_col") \
  X(TIME_VALIDATION_PCT, "time_validation_pct") \
  X(TIME_HOLDOUT_PCT, "time_holdout_pct") \
  X(TIME_VALIDATION_LEVEL, "time_validation_level") \
  X(TIME_HOLDOUT_LEVEL, "time_holdout_level") \
  X(DATETIME_PARTITIONING_ID, "datetime_partitioning_id") \
  X(DATETIME_PARTITION_COLUMN, "datetime_partition_column") \
  X(DATETIME_TARGET_COLUMN, "target") \
  X(VALIDATION_DURATION, "validation_duration") \
  X(DISABLE_HOLDOUT, "disable_holdout") \
  X(IS_HOLDOUT_MODIFIED, "is_holdout_modified") \
  X(HOLDOUT_START_DATE, "holdout_start_date") \
  X(HOLDOUT_END_DATE, "holdout_end_date") \
  X(HOLDOUT_DURATION, "holdout_duration") \
  X(GAP_DURATION, "gap_duration") \
  X(NUMBER_OF_BACKTESTS, "number_of_backtests") \
  X(BACKTESTS, "backtests") \
  X(KIVO_TYPE, "kivo_data_selection_method") \
  X(KIVO_SAMPLING_TYPE, "kivo_data_sampling_method") \
  X(TS_CLUSTERING_BUFFER_DISABLED, "clustering_buffer_disabled") \
  X(USE_TIME_SERIES, "use_time_series") \
  X(DEFAULT_TO_A_PRIORI, "default_to_a_priori") \
  X(DEFAULT_TO_DO_NOT_DERIVE, "default_to_do_not_derive") \
  X(FEATURE_SETTINGS, "feature_settings") \
  X(FEATURE_NAME, "feature_name") \
  X(A_PRIORI, "a_priori") \
  X(DO_NOT_DERIVE, "do_not_derive") \
  X(FEATURE_DERIVATION_WINDOW_START, "feature_derivation_window_start") \
  X(FEATURE_DERIVATION_WINDOW_END, "feature_derivation_window_end") \
  X(EFFECTIVE_FEATURE_DERIVATION_WINDOW, "effective_fdw_window") \
  X(FORECAST_WINDOW_START, "forecast_window_start") \
  X(FORECAST_WINDOW_END, "forecast_window_end") \
  X(TREAT_AS_EXPONENTIAL, "treat_as_exponential") \
  X(DIFFERENCING_METHOD, "differencing_method") \
  X(PERIODICITIES, "periodicities") \
  X(TIME_STEPS, "time_steps") \
  X(TIME_UNIT, "time_unit") \
  X(CALENDAR_ID, "calendar_id") \
  X(POSITIVE_CLASS, "positive_class") \
  X(USE_SUPERVISED_COLUMN_CULLING, "use_supervised_column_culling") \
  X(USE_PROJECT_SETTINGS, "use_project_settings") \
  X(EXTERNAL_TIME_SERIES_BASELINE_DATASET_ID, "external_time_series_baseline_dataset_id") \
  X(EXTERNAL_TIME_SERIES_BASELINE_DATASET_NAME, "external_time_series_baseline_dataset_name") \
  X(ALLOW_PARTIAL_HISTORY_TIME_SERIES_PREDICTIONS, "allow_partial_history_time_series_predictions") \
  X(EXPONENTIALLY_WEIGHTED_MOVING_ALPHA, "exponentially_weighted_moving_alpha") \
  X(TOLM_PIPELINE_IMPORT, "tolm_pipeline_import") \
  X(SMART_DOWNSAMPLE_ENABLED, "smart_downsample_enabled") \
  X(SMART_DOWNSAMPLE_RATE, "smart_downsample_rate") \
  X(WEIGHTS, "weights") \
  X(EXTERNAL_PREDICTIONS, "external_predictions") \
  X(EVENTS_COUNT, "events_count") \
  X(MULTISERIES_ID_COLUMNS, "multiseries_id_columns") \
  X(USE_CROSS_SERIES_FEATURES, "use_cross_series_features") \
  X(CROSS_SERIES_COLUMNS, "cross_series_columns") \
  X(CROSS_SERIES_AGGREGATION, "aggregation_type") \
  X(CROSS_SERIES_GROUP_BY_COLUMNS, "cross_series_group_by_columns") \
  X(TARGET_TYPE, "target_type") \
  X(MONO_INC_FEATURELIST, "monotonic_increasing_featurelist_id") \
  X(MONO_DEC_FEATURELIST, "monotonic_decreasing_featurelist_id") \
  X(INCLUDE_ONLY_MONO_BPS, "only_include_monotonic_blueprints") \
  X(WINDOWS_BASIS_UNIT, "windows_basis_unit") \
  X(RELATIONSHIP_GRAPHS, "feature_engineering_graphs") \
  X(RELATIONSHIPS_CONFIG_ID, "relationships_configuration_id") \
  X(TORMA_CREDENTIALS, "torma_credentials") \
  X(KIVO_WITH_QUARN, "kivo_with_quarn") \
  X(FEATURE_ENGINEERING_OPTIONS, "feature_engineering_options") \
  X(FEATURE_ENGINEERING_PREDICTION_POINT, "feature_engineering_prediction_point") \
  X(TORMA_SUPERVISED_COLUMN_CULLING, "quarn_supervised_column_culling") \
  X(DATE_REMOVAL, "date_removal") \
  X(ALLOWED_PAIRWISE_INTERACTION_GROUPS, "allowed_pairwise_interaction_groups") \
  X(STOP_WORDS, "stop_words") \
  X(MODEL_SPLITS, "model_splits") \
  X(TS_EXTERNAL_BASELINE, "catalog_id") \
  X(PREFERABLE_TARGET_VALUE, "preferable_target_value") \
  X(PROTECTED_FEATURES, "protected_features") \
  X(FAIRNESS_METRICS_SET, "fairness_metrics_set") \
  X(FAIRNESS_THRESHOLD, "fairness_threshold") \
  X(BIAS_MITIGATION_FEATURE_NAME, "bias_mitigation_feature_name") \
  X(BIAS_MITIGATION_TECHNIQUE, "bias_mitigation_technique") \
  X(INCLUDE_BIAS_MITIGATION_FEATURE_AS_PREDICTOR_VARIABLE, "include_bias_mitigation_feature_as_predictor_variable") \
  X(SEGMENTATION_TASK_ID, "segmentation_task_id") \
  X(SEGMENT, "segment") \
  X(KIVO_CLUSTER_LIST, "kivo_cluster_list") \
  X(MIN_CLUSTERS, "min_clusters") \
  X(MAX_CLUSTERS, "max_clusters") \
  X(STOP_AFTER_PARTITIONING, "stop_orn_after_partitioning") \
  X(CLASS_MAPPING_AGGREGATION_SETTINGS, "class_mapping_aggregation_settings") \
  X(PRESET_CLASS_MAPPING, "preset_class_mapping") \
  X(PROJECT_CREATED_FROM_EXPERIMENT_CONTAINER_WORKFLOW, "project_created_from_experiment_container_workflow")

struct OrnFields {
#define TORMA_ORN_FIELD_CONSTANT(name, text) static constexpr std::string_view name = text;
  TORMA_ORN_FIELDS(TORMA_ORN_FIELD_CONSTANT)
#undef TORMA_ORN_FIELD_CONSTANT
};

}  // namespace torma::orn
