import { BACKEND_ROUTES } from "../backend/routes";
import { t } from "../i18n";
import { reportSave, useNativeFiles } from "../native/pageFiles";
import { responseProblem } from "../problems";
import { useServices, type Services } from "../services";
import { ProblemText } from "../ui/ProblemText";
import { useLoad } from "../ui/useLoad";

// The skills agents may use, as the backend lists them; each can be saved
// as a zip archive named after it.

export interface Skill {
  id: string;
  name: string;
}

export async function listSkills(s: Pick<Services, "http">): Promise<Skill[]> {
  const reply = await s.http.json<{ skills?: unknown }>(BACKEND_ROUTES.skills);
  const list = Array.isArray(reply.skills) ? reply.skills : [];
  return list.flatMap((entry) => {
    const skill = entry as Record<string, unknown>;
    return typeof skill?.id === "string" && typeof skill.name === "string" ? [{ id: skill.id, name: skill.name }] : [];
  });
}

export async function skillArchive(s: Pick<Services, "http">, skill: Skill): Promise<Uint8Array> {
  const response = await s.http.request(`${BACKEND_ROUTES.skillExport}?id=${encodeURIComponent(skill.id)}`);
  if (!response.ok) throw await responseProblem(response, t("The server couldn't export {0}.", skill.name));
  return new Uint8Array(await response.arrayBuffer());
}

export function SkillList() {
  const s = useServices();
  const files = useNativeFiles();
  const { value: skills, problem } = useLoad(() => listSkills(s), [s]);
  const exportSkill = async (skill: Skill) => {
    const path = await reportSave(s.toasts, t("Could not export {0}", skill.name), async () =>
      files.downloadFile(await skillArchive(s, skill), `${skill.name}.zip`, "application/zip"),
    );
    if (path) s.toasts.show(t("Exported {0}", skill.name), path);
  };
  return (
    <section>
      <h3>{t("Skills")}</h3>
      {problem && <ProblemText problem={problem} />}
      {skills !== null && skills.length === 0 && <p className="muted">{t("No skills yet.")}</p>}
      <ul className="result-list">
        {(skills ?? []).map((skill) => (
          <li key={skill.id}>
            {skill.name}{" "}
            <button type="button" className="link" onClick={() => void exportSkill(skill)}>
              {t("Export")}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
